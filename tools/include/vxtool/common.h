// Small helpers the tool's commands share.
#pragma once

#include <string>
#include <vector>

namespace vx::tool {

// A JSON string literal of s: quotes, backslashes and control characters
// escaped.
std::string JsonString(const std::string& s);

// The scene files named: files as given, folders by their *.scene files in
// name order.
std::vector<std::string> SceneFiles(const std::vector<std::string>& args);

}  // namespace vx::tool
