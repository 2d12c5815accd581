/*
 * Gives commands their shared input and output steps: settings text is checked against a throwaway
 * platform and kept for loading into later ones, scene arguments are expanded to a file list, and
 * strings are quoted for JSON.
 */
#include <vxtool/common.h>

#include <platform/platform.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace vx::tool {

namespace fs = std::filesystem;

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (const char ch : s) {
    // Plain char may be signed, and a UTF-8 byte such as 0xC3 would then be negative and pass for
    // a control character below.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::shared_ptr<const SettingsFile> SettingsFile::Read(const std::string& path, std::string* error) {
  vx::Platform check;  // the store's own parser says what is wrong
  if (!check.LoadSettingsFile(path, error)) return nullptr;
  auto file = std::make_shared<SettingsFile>();
  std::ifstream in(path, std::ios::binary);
  file->path_ = path;
  file->text_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) {
    *error = path + ": cannot be read";
    return nullptr;
  }
  return file;
}

void SettingsFile::ApplyTo(vx::Platform& platform) const {
  std::string error;
  platform.LoadSettingsText(text_, path_, &error);  // checked when read
}

std::vector<std::string> SceneFiles(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  for (const std::string& a : args) {
    if (!fs::is_directory(a)) {
      files.push_back(a);
      continue;
    }
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(a))
      if (e.is_regular_file() && e.path().extension() == ".scene") found.push_back(e.path().string());
    // Directory iteration has no specified order. Sorting each folder by itself makes the list
    // repeatable and still keeps the order of the arguments.
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  }
  return files;
}

}  // namespace vx::tool
