// The registry: REG_DWORD values from the instance's settings store, which
// the host fills from code or from a settings file.
#include "impl.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace vx {

std::string LowerCase(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, so bytes above 127 must pass
  // through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

namespace {

// Lower case, single backslashes, none at either end.
std::string CleanPath(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // Runs were collapsed above, so at most one backslash can be left at the end.
  if (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// The stored form of the two roots. KeyPath and KeyExists spell the same strings out, so a change
// here must be made there as well.
constexpr const char* kLocalMachine = "hklm";
constexpr const char* kCurrentUser = "hkcu";

}  // namespace

// Turns a full path into the form used as key in the store: HKEY_CURRENT_USER\Foo gives hkcu\foo,
// plain Foo gives hklm\foo, and an empty path gives hklm. On false, *out is left untouched.
bool NormaliseKeyPath(std::string_view path, std::string* out) {
  std::string p = CleanPath(path);
  const size_t cut = p.find('\\');
  const std::string first = p.substr(0, cut);
  // Keeps its leading backslash, so the root name can be put in front without a separator.
  const std::string rest = cut == std::string::npos ? std::string() : p.substr(cut);
  if (first == "hkey_local_machine" || first == "hklm") {
    *out = kLocalMachine + rest;
  } else if (first == "hkey_current_user" || first == "hkcu") {
    *out = kCurrentUser + rest;
  } else if (first.rfind("hkey_", 0) == 0) {
    // Any other name starting with hkey_ is refused; otherwise it would be filed as an ordinary
    // key below hklm.
    return false;
  } else {
    *out = p.empty() ? std::string(kLocalMachine) : std::string(kLocalMachine) + "\\" + p;
  }
  return true;
}

namespace {

// One change a settings file asks for; applied only when the whole file parsed.
struct SettingOp {
  enum Kind { CreateKey, Set, Remove } kind;
  std::string key;
  std::string name;
  DWORD value;
};

void SkipBlanks(std::string_view s, size_t* i) {
  while (*i < s.size() && (s[*i] == ' ' || s[*i] == '\t')) ++*i;
}

bool AtLineEnd(std::string_view s, size_t i) {
  // Moves the local copy of i; the caller's position stays where it was.
  SkipBlanks(s, &i);
  return i == s.size() || s[i] == '#' || s[i] == ';';
}

// Parses a whole text into ops; false with the message of the first error.
bool ParseSettings(std::string_view text, const std::string& name, std::vector<SettingOp>* ops,
                   std::string* error) {
  unsigned lineNo = 0;
  std::string key;  // current section, empty before the first
  bool sawContent = false;
  size_t pos = 0;
  auto fail = [&](const std::string& what) {
    if (error != nullptr) *error = name + ":" + std::to_string(lineNo) + ": " + what;
    return false;
  };
  if (text.substr(0, 3) == "\xEF\xBB\xBF") pos = 3;
  // With <=, a text ending in a newline yields one more, empty line, which is skipped. The last
  // line sets pos to size() + 1, which ends the loop.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t i = 0;
    SkipBlanks(line, &i);
    line.remove_prefix(i);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;

    // The header line is accepted only as the first content and only in this exact spelling. Later
    // on it is an error like any other unknown line.
    if (!sawContent && (line == "Windows Registry Editor Version 5.00" || line == "REGEDIT4")) {
      sawContent = true;
      continue;
    }
    sawContent = true;

    if (line[0] == '[') {
      if (line.back() != ']') return fail("expected ']' at the end of the key line");
      // A lone '[' has failed the test above, so the line has at least two characters and size() -
      // 2 can't wrap.
      std::string_view inner = line.substr(1, line.size() - 2);
      size_t j = 0;
      SkipBlanks(inner, &j);
      inner.remove_prefix(j);
      while (!inner.empty() && (inner.back() == ' ' || inner.back() == '\t')) inner.remove_suffix(1);
      if (inner.empty()) return fail("expected a key path between '[' and ']'");
      if (inner[0] == '-') return fail("expected a key path (removing keys is not supported)");
      if (!NormaliseKeyPath(inner, &key))
        return fail("expected a key under HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER");
      // Recorded even if no value follows, so an empty section still makes its key exist.
      ops->push_back({SettingOp::CreateKey, key, {}, 0});
      continue;
    }

    std::string valueName;
    size_t j = 0;
    if (line[0] == '@') {
      j = 1;  // the key's default value
    } else if (line[0] == '"') {
      j = 1;
      bool closed = false;
      while (j < line.size()) {
        const char c = line[j++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && j < line.size() && (line[j] == '\\' || line[j] == '"')) {
          valueName.push_back(line[j++]);
          continue;
        }
        valueName.push_back(c);
      }
      if (!closed) return fail("expected a closing '\"' after the value name");
    } else {
      return fail("expected a [key] line, a \"name\"=dword:XXXXXXXX value or a # comment");
    }
    // NormaliseKeyPath never yields an empty key on success, so empty means that no section has
    // begun.
    if (key.empty()) return fail("expected a [key] line before the first value");
    SkipBlanks(line, &j);
    if (j >= line.size() || line[j] != '=') return fail("expected '=' after the value name");
    ++j;
    SkipBlanks(line, &j);
    if (j < line.size() && line[j] == '-') {
      if (!AtLineEnd(line, j + 1)) return fail("expected the end of the line after '-'");
      ops->push_back({SettingOp::Remove, key, LowerCase(valueName), 0});
      continue;
    }
    constexpr std::string_view kDword = "dword:";
    const char* const kDwordError = "expected dword:XXXXXXXX (1 to 8 hex digits) after '='";
    // j is at most line.size(), so substr can't throw; a line ending after '=' gives an empty
    // piece and the error. Blanks after the colon are refused too, because no digit is found
    // there.
    if (LowerCase(line.substr(j, kDword.size())) != kDword) return fail(kDwordError);
    j += kDword.size();
    DWORD value = 0;
    size_t digits = 0;
    while (j < line.size() && std::isxdigit(static_cast<unsigned char>(line[j]))) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[j])));
      // For 1f: value is 1 after the first digit, then 1 * 16 + 15 = 31. With more than 8 digits
      // the high bits drop out, but the digit count below rejects the line.
      value = (value << 4) | static_cast<DWORD>(c <= '9' ? c - '0' : c - 'a' + 10);
      ++digits;
      ++j;
    }
    if (digits == 0 || digits > 8) return fail(kDwordError);
    if (!AtLineEnd(line, j)) return fail("expected the end of the line after the value");
    ops->push_back({SettingOp::Set, key, LowerCase(valueName), value});
  }
  return true;
}

}  // namespace

void Platform::SetDword(std::string_view keyPath, std::string_view valueName, DWORD value) {
  std::string key;
  // A path under an unsupported root is ignored without a report.
  if (!NormaliseKeyPath(keyPath, &key)) return;
  std::lock_guard lock(impl_->regMutex);
  impl_->keys[key][LowerCase(valueName)] = value;
}

void Platform::RemoveValue(std::string_view keyPath, std::string_view valueName) {
  std::string key;
  if (!NormaliseKeyPath(keyPath, &key)) return;
  std::lock_guard lock(impl_->regMutex);
  auto it = impl_->keys.find(key);
  // Uses find, so removing from an unknown key doesn't create it. The key itself stays, even with
  // no values left, and can still be opened.
  if (it != impl_->keys.end()) it->second.erase(LowerCase(valueName));
}

// All or nothing: a parse error returns before the store is touched. The ops then run in file
// order under one lock, so the last of several lines for a value wins and no reader sees half a
// file.
bool Platform::LoadSettingsText(std::string_view text, const std::string& name, std::string* error) {
  std::vector<SettingOp> ops;
  if (!ParseSettings(text, name, &ops, error)) return false;
  std::lock_guard lock(impl_->regMutex);
  for (const SettingOp& op : ops) {
    // Creates the key if it is missing, for a Remove as well; this is all a CreateKey op needs.
    auto& values = impl_->keys[op.key];
    if (op.kind == SettingOp::Set) values[op.name] = op.value;
    if (op.kind == SettingOp::Remove) values.erase(op.name);
  }
  return true;
}

bool Platform::LoadSettingsFile(const std::string& path, std::string* error) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!in) {
    if (error != nullptr) *error = path + ": cannot be opened";
    return false;
  }
  // Read errors are checked, so that a directory or a failing device is not
  // taken for an empty file.
  std::string text;
  char chunk[4096];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, in.get())) > 0) text.append(chunk, n);
  // fread returns 0 both at the end and on an error, so only this check tells a complete text from
  // a broken read.
  if (std::ferror(in.get()) != 0) {
    if (error != nullptr) *error = path + ": cannot be read";
    return false;
  }
  return LoadSettingsText(text, path, error);
}

}  // namespace vx

// ---------------------------------------------------------------------------

namespace {

// The path an HKEY stands for; false if it is no key of this instance.
// Called with regMutex held.
bool KeyPath(const vx::Platform::Impl& im, HKEY hKey, std::string* path) {
  if (hKey == HKEY_LOCAL_MACHINE) {
    *path = "hklm";
    return true;
  }
  if (hKey == HKEY_CURRENT_USER) {
    *path = "hkcu";
    return true;
  }
  auto* key = static_cast<vx::RegKey*>(hKey);
  // The pointer is looked up before it is read, so a closed handle, or one from elsewhere, is
  // refused without being dereferenced.
  if (im.openKeys.count(key) == 0) return false;
  *path = key->path;
  return true;
}

// A key exists when it was named, or some named key lies below it.
bool KeyExists(const vx::Platform::Impl& im, const std::string& path) {
  if (path == "hklm" || path == "hkcu") return true;
  if (im.keys.count(path) != 0) return true;
  const std::string below = path + "\\";
  auto it = im.keys.lower_bound(below);
  return it != im.keys.end() && it->first.compare(0, below.size(), below) == 0;
}

}  // namespace

LSTATUS RegOpenKeyExA(PLATFORM* pPlatform, HKEY hKey, LPCSTR lpSubKey, DWORD /*ulOptions*/,
                      REGSAM /*samDesired*/, PHKEY phkResult) {
  const vx::PlatformOwn own;
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  if (pPlatform == nullptr) return ERROR_INVALID_HANDLE;
  vx::Platform::Impl& im = pPlatform->impl();
  std::lock_guard lock(im.regMutex);
  std::string path;
  if (!KeyPath(im, hKey, &path)) return ERROR_INVALID_HANDLE;
  if (lpSubKey != nullptr) {
    // A sub-key is relative: no root name, lower case, single backslashes.
    std::string sub;
    for (const char* c = lpSubKey; *c != '\0'; ++c) {
      if (*c == '\\' && (sub.empty() || sub.back() == '\\')) continue;
      sub.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*c))));
    }
    if (!sub.empty() && sub.back() == '\\') sub.pop_back();
    // A null or empty sub-key, or one of backslashes alone, leaves the path as it is and opens the
    // same key under a new handle.
    if (!sub.empty()) path += "\\" + sub;
  }
  if (!KeyExists(im, path)) return ERROR_FILE_NOT_FOUND;
  // The handle stores the path, not the values. Each query looks them up again, so settings
  // changed after the open are seen.
  auto* key = new (std::nothrow) vx::RegKey{path};
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  try {
    im.openKeys.insert(key);
  } catch (...) {
    // Until insert succeeds nothing else owns the record. Once in openKeys it belongs to
    // RegCloseKey or, if never closed, to the destructor of Impl.
    delete key;
    return ERROR_INVALID_HANDLE;
  }
  *phkResult = key;
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExA(PLATFORM* pPlatform, HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved,
                         LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  const vx::PlatformOwn own;
  if (pPlatform == nullptr) return ERROR_INVALID_HANDLE;
  if (lpReserved != nullptr) return ERROR_INVALID_PARAMETER;
  if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
  vx::Platform::Impl& im = pPlatform->impl();
  DWORD value = 0;
  {
    std::lock_guard lock(im.regMutex);
    std::string path;
    if (!KeyPath(im, hKey, &path)) return ERROR_INVALID_HANDLE;
    auto key = im.keys.find(path);
    // A key that exists only through the keys below it can be opened, but has no entry of its own
    // and so no values.
    if (key == im.keys.end()) return ERROR_FILE_NOT_FOUND;
    // A null name means the default value, stored under the empty name that a settings file writes
    // as @.
    auto v = key->second.find(vx::LowerCase(lpValueName == nullptr ? "" : lpValueName));
    if (v == key->second.end()) return ERROR_FILE_NOT_FOUND;
    value = v->second;
  }
  if (lpType != nullptr) *lpType = REG_DWORD;
  // Without a data buffer this is a size query: the caller learns type and size and gets success.
  if (lpData == nullptr) {
    if (lpcbData != nullptr) *lpcbData = sizeof(DWORD);
    return ERROR_SUCCESS;
  }
  // *lpcbData is the buffer size on entry and the value's size on return. With 2 on entry the
  // caller gets ERROR_MORE_DATA and 4; lpData is untouched, though the type has been written.
  if (*lpcbData < sizeof(DWORD)) {
    *lpcbData = sizeof(DWORD);
    return ERROR_MORE_DATA;
  }
  // REG_DWORD is little-endian, the byte order of every target here.
  std::memcpy(lpData, &value, sizeof value);
  *lpcbData = sizeof(DWORD);
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(PLATFORM* pPlatform, HKEY hKey) {
  const vx::PlatformOwn own;
  if (pPlatform == nullptr) return ERROR_INVALID_HANDLE;
  // The roots are fixed handles that are never in openKeys; closing them succeeds and changes
  // nothing.
  if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CURRENT_USER) return ERROR_SUCCESS;
  vx::Platform::Impl& im = pPlatform->impl();
  auto* key = static_cast<vx::RegKey*>(hKey);
  {
    std::lock_guard lock(im.regMutex);
    // Of two threads closing the same handle, one erases it and goes on to delete; the other gets
    // ERROR_INVALID_HANDLE. KeyPath reads the record under this lock, so after the erase nobody is
    // still using it and the delete can run unlocked.
    if (im.openKeys.erase(key) == 0) return ERROR_INVALID_HANDLE;
  }
  delete key;
  return ERROR_SUCCESS;
}
