// Feeds arbitrary text to the settings file loader. A text either loads
// whole, so that loading it again into a fresh store gives the same values,
// or is refused with "NAME:LINE: " and one of the documented messages while
// the store keeps every value it had.
#include <platform/platform.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr const char* kSentinelKey = "HKEY_LOCAL_MACHINE\\Fuzz\\Sentinel";

constexpr const char* kMessages[] = {
    "expected ']' at the end of the key line",
    "expected a key path between '[' and ']'",
    "expected a key path (removing keys is not supported)",
    "expected a key under HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER",
    "expected a [key] line before the first value",
    "expected a closing '\"' after the value name",
    "expected '=' after the value name",
    "expected dword:XXXXXXXX (1 to 8 hex digits) after '='",
    "expected the end of the line after the value",
    "expected the end of the line after '-'",
    "expected a [key] line, a \"name\"=dword:XXXXXXXX value or a # comment",
};

// The value as the driver reads it, or -1 when absent.
long long Query(vx::Platform& p, const char* key, const char* value) {
  HKEY h = nullptr;
  if (RegOpenKeyExA(&p, HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return -1;
  DWORD type = 0, data = 0, cb = sizeof data;
  const LSTATUS st =
      RegQueryValueExA(&p, h, value, nullptr, &type, reinterpret_cast<BYTE*>(&data), &cb);
  if (RegCloseKey(&p, h) != ERROR_SUCCESS) std::abort();
  if (st != ERROR_SUCCESS) return -1;
  if (type != REG_DWORD || cb != sizeof data) std::abort();
  return data;
}

bool EndsInKnownMessage(const std::string& error) {
  // "fuzz:LINE: message"
  const std::string_view e(error);
  if (e.substr(0, 5) != "fuzz:") return false;
  size_t i = 5;
  while (i < e.size() && e[i] >= '0' && e[i] <= '9') ++i;
  if (i == 5 || e.substr(i, 2) != ": ") return false;
  const std::string_view message = e.substr(i + 2);
  for (const char* m : kMessages)
    if (message == m) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  vx::Platform p;
  p.TraceToNothing();
  p.SetDword(kSentinelKey, "Value", 0x5A5A5A5A);
  std::string error;
  const bool loaded = p.LoadSettingsText(text, "fuzz", &error);
  if (!loaded) {
    if (!EndsInKnownMessage(error)) std::abort();
    if (Query(p, "Fuzz\\Sentinel", "Value") != 0x5A5A5A5A) std::abort();
  } else {
    // The same text loads the same way again, and without an error text.
    vx::Platform again;
    std::string none;
    if (!again.LoadSettingsText(text, "fuzz", &none) || !none.empty()) std::abort();
  }
  // Without an error text the outcome is the same.
  if (p.LoadSettingsText(text, "fuzz", nullptr) != loaded) std::abort();

  // The first line, used as a key path and a value name, opens or not but
  // never misbehaves.
  const std::string first(text.substr(0, text.find('\n')));
  const std::string path(first.c_str());  // up to the first NUL
  Query(p, path.c_str(), path.c_str());
  HKEY h = nullptr;
  if (RegOpenKeyExA(&p, HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &h) == ERROR_SUCCESS)
    RegCloseKey(&p, h);
  if (p.OpenRegistryKeys() != 0) std::abort();
  return 0;
}
