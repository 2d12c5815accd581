// Small helpers the tool's commands share.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vx {
class Platform;
}

namespace vx::tool {

// A settings file (docs/settings.md), read and checked whole once, then
// loaded into the settings store of every driver instance a command makes
// (each instance has a store of its own). Commands take it as
// `--settings FILE`.
class SettingsFile {
 public:
  // False with *error ("FILE:LINE: what was expected", "FILE: cannot be
  // opened") when the file cannot be had or is malformed.
  static std::shared_ptr<const SettingsFile> Read(const std::string& path, std::string* error);
  const std::string& path() const { return path_; }
  void ApplyTo(vx::Platform& platform) const;

 private:
  std::string path_, text_;
};

// A JSON string literal of s: quotes, backslashes and control characters
// escaped.
std::string JsonString(const std::string& s);

// The scene files named: files as given, folders by their *.scene files in
// name order.
std::vector<std::string> SceneFiles(const std::vector<std::string>& args);

}  // namespace vx::tool
