// The registry over the settings store, and the settings file.
#include <platform/platform.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Checks the registry calls and the settings text format against one store of DWORD values. Tests
// fill the store with SetDword or by loading settings, then read it back through the same open,
// query and close calls a driver would make, mostly by way of Query. Keys opened by hand are
// closed again, and two tests check that the count of open keys returns to zero. The path here has
// no root name, so it serves both for opening under HKEY_LOCAL_MACHINE and for store calls, which
// place such paths under that root.
constexpr const char* kVexl16 = "System\\CurrentControlSet\\Control\\Tavrel\\Wds\\wdqva\\vexl16";

// The value as the driver reads it, or -1 for any failure.
long long Query(vx::Platform& p, HKEY root, const char* key, const char* value) {
  // The result is wider than a DWORD so that -1 cannot be mistaken for stored data: 0xFFFFFFFE
  // comes back as 4294967294.
  HKEY h = nullptr;
  if (RegOpenKeyExA(&p, root, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return -1;
  DWORD type = 0, data = 0, cb = sizeof data;
  const LSTATUS st = RegQueryValueExA(&p, h, value, nullptr, &type, reinterpret_cast<BYTE*>(&data), &cb);
  // Closed before the result is judged, so a failed query leaves no key open.
  RegCloseKey(&p, h);
  if (st != ERROR_SUCCESS || type != REG_DWORD || cb != 4) return -1;
  return data;
}

TEST(Registry, QueryContract) {
  vx::Platform p;
  // The root is spelled out here, while the open below passes it as a handle. Both must lead to
  // the same key.
  p.SetDword(std::string("HKEY_LOCAL_MACHINE\\") + kVexl16, "QVAVexlaneFlags", 0x12345678);
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExA(&p, HKEY_LOCAL_MACHINE, kVexl16, 0, KEY_READ, &h), ERROR_SUCCESS);

  DWORD type = 0, cb = 0;
  // No buffer: the size only.
  EXPECT_EQ(RegQueryValueExA(&p, h, "QVAVexlaneFlags", nullptr, &type, nullptr, &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(cb, 4u);

  // Too small: nothing written, the size needed returned.
  BYTE data[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  // The size is the buffer's capacity on the way in and the value's size on the way out, so it has
  // to be set again before each query.
  cb = 3;
  EXPECT_EQ(RegQueryValueExA(&p, h, "QVAVexlaneFlags", nullptr, nullptr, data, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 4u);
  EXPECT_EQ(data[0], 0xEE);

  // Larger buffer: 4 bytes little-endian, the rest untouched.
  cb = sizeof data;
  // Value names match without regard to case, as the lower-case spelling shows.
  EXPECT_EQ(RegQueryValueExA(&p, h, "qvavexlaneflags", nullptr, nullptr, data, &cb), ERROR_SUCCESS);
  EXPECT_EQ(cb, 4u);
  // 0x12345678 is stored as 78 56 34 12, so byte 0 is 0x78 and byte 3 is 0x12. Byte 4 lies past
  // the value and keeps its filler.
  EXPECT_EQ(data[0], 0x78);
  EXPECT_EQ(data[3], 0x12);
  EXPECT_EQ(data[4], 0xEE);

  cb = 4;
  EXPECT_EQ(RegQueryValueExA(&p, h, "Missing", nullptr, nullptr, data, &cb), ERROR_FILE_NOT_FOUND);
  // A data buffer without a size pointer gives no capacity to check against, so the call is
  // refused even though the value exists.
  EXPECT_EQ(RegQueryValueExA(&p, h, "QVAVexlaneFlags", nullptr, nullptr, data, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCloseKey(&p, h), ERROR_SUCCESS);
  EXPECT_EQ(p.OpenRegistryKeys(), 0u);

  // Removal takes a path without a root and a name in another case, and must still find the value
  // set above.
  p.RemoveValue(kVexl16, "QVAVEXLANEFLAGS");
  EXPECT_EQ(Query(p, HKEY_LOCAL_MACHINE, kVexl16, "QVAVexlaneFlags"), -1);
}

TEST(Registry, KeysAndHandles) {
  vx::Platform p;
  // The short root names HKLM and hkcu are accepted in either case, beside the long form.
  p.SetDword("HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontDPI", "LogPixels", 120);
  p.SetDword("hkcu\\a", "v", 1);

  // Case-insensitive paths, doubled and outer backslashes; roots kept apart.
  EXPECT_EQ(Query(p, HKEY_LOCAL_MACHINE, "SOFTWARE\\microsoft\\\\Windows NT\\CurrentVersion\\FontDPI\\",
                  "logpixels"), 120);
  EXPECT_EQ(Query(p, HKEY_CURRENT_USER, "A", "V"), 1);
  EXPECT_EQ(Query(p, HKEY_LOCAL_MACHINE, "a", "v"), -1);

  // Parents of a stored key exist; relative opens from an opened key work;
  // a missing key is absent; a sibling sharing a prefix is not a child.
  HKEY parent = nullptr, child = nullptr, none = reinterpret_cast<HKEY>(1);
  ASSERT_EQ(RegOpenKeyExA(&p, HKEY_LOCAL_MACHINE, "Software\\Microsoft", 0, KEY_READ, &parent), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExA(&p, parent, "Windows NT\\CurrentVersion\\FontDPI", 0, KEY_READ, &child), ERROR_SUCCESS);
  DWORD v = 0, cb = 4;
  EXPECT_EQ(RegQueryValueExA(&p, child, "LogPixels", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb), ERROR_SUCCESS);
  EXPECT_EQ(v, 120u);
  // A value belongs to its exact key: the open parent does not find what its descendant holds.
  EXPECT_EQ(RegQueryValueExA(&p, parent, "LogPixels", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExA(&p, HKEY_LOCAL_MACHINE, "Software\\Micro", 0, KEY_READ, &none), ERROR_FILE_NOT_FOUND);
  // A failed open clears the output handle. It was preset to a non-null value so that this shows.
  EXPECT_EQ(none, nullptr);
  // The parent and the child are counted, the failed open is not.
  EXPECT_EQ(p.OpenRegistryKeys(), 2u);

  // A handle is valid only on the instance that opened it, and only once closed.
  vx::Platform other;
  // The second instance holds the same path and value, so the errors below come from the foreign
  // handle and not from missing data.
  other.SetDword("Software\\Microsoft\\Windows NT\\CurrentVersion\\FontDPI", "LogPixels", 96);
  EXPECT_EQ(RegQueryValueExA(&other, child, "LogPixels", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(&other, child), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(&p, child), ERROR_SUCCESS);
  // Closing ends the handle's validity: a second close is refused, and so is using it as the
  // parent of another open.
  EXPECT_EQ(RegCloseKey(&p, child), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegOpenKeyExA(&p, child, "x", 0, KEY_READ, &none), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegOpenKeyExA(&p, HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
  RegCloseKey(&p, parent);
  EXPECT_EQ(p.OpenRegistryKeys(), 0u);
}

TEST(SettingsFile, LoadsEveryForm) {
  vx::Platform p;
  // Gives the "Gone" line of the text something to delete. Without it the last check on that name
  // would pass even if deletion did nothing.
  p.SetDword(kVexl16, "Gone", 5);
  // The text mixes a byte order mark, a header line, both comment signs, both line endings,
  // indentation and spaces around '='. Digits after dword: are hexadecimal, so a is 10 and
  // 00000010 is 16. In a quoted name a backslash escapes a quote or another backslash, which makes
  // the third name Odd "name\.
  const std::string text =
      "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
      "# a comment\r\n"
      "; another\n"
      "\n"
      "  [HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Tavrel\\Wds\\wdqva\\vexl16]\n"
      "\"QVAVexlaneFlags\"=dword:FFFFFFFE\n"
      "\"Small\" = DWORD:a   # trailing comment\n"
      "\"Odd \\\"name\\\\\"=dword:00000010\n"
      "@=dword:7\n"
      "\"Gone\"=-\n"
      "[Software\\Empty]\n";
  std::string error;
  ASSERT_TRUE(p.LoadSettingsText(text, "rig.settings", &error)) << error;
  EXPECT_EQ(Query(p, HKEY_LOCAL_MACHINE, kVexl16, "QVAVexlaneFlags"), 0xFFFFFFFE);
  EXPECT_EQ(Query(p, HKEY_LOCAL_MACHINE, kVexl16, "small"), 10);
  EXPECT_EQ(Query(p, HKEY_LOCAL_MACHINE, kVexl16, "Odd \"name\\"), 16);
  // A null name reads the key's default value, which the file writes as @.
  EXPECT_EQ(Query(p, HKEY_LOCAL_MACHINE, kVexl16, nullptr), 7);
  EXPECT_EQ(Query(p, HKEY_LOCAL_MACHINE, kVexl16, "Gone"), -1);
  HKEY h = nullptr;
  // A key line with no values under it still creates the key.
  EXPECT_EQ(RegOpenKeyExA(&p, HKEY_LOCAL_MACHINE, "Software\\Empty", 0, KEY_READ, &h), ERROR_SUCCESS);
  RegCloseKey(&p, h);
}

TEST(SettingsFile, ErrorsNameTheLineAndLeaveTheStoreUnchanged) {
  // Each text follows two good lines that would change the store if the
  // file were applied before it was checked whole.
  const std::string good = "[k]\n\"Keep\"=dword:9\n";
  struct Case {
    std::string text;
    // The whole message, with file name and line number, is compared, so any change of wording in
    // the parser has to be repeated here.
    const char* error;
  };
  const Case cases[] = {
      {"\"A\"=dword:1\n", "s.reg:1: expected a [key] line before the first value"},
      {good + "# c\n[Key\n", "s.reg:4: expected ']' at the end of the key line"},
      {good + "[ ]\n", "s.reg:3: expected a key path between '[' and ']'"},
      {good + "[-Key]\n", "s.reg:3: expected a key path (removing keys is not supported)"},
      {good + "[HKEY_USERS\\x]\n", "s.reg:3: expected a key under HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER"},
      {good + "\"A=dword:1\n", "s.reg:3: expected a closing '\"' after the value name"},
      {good + "\"A\" dword:1\n", "s.reg:3: expected '=' after the value name"},
      {good + "\"A\"=\"text\"\n", "s.reg:3: expected dword:XXXXXXXX (1 to 8 hex digits) after '='"},
      {good + "\"A\"=dword:\n", "s.reg:3: expected dword:XXXXXXXX (1 to 8 hex digits) after '='"},
      {good + "\"A\"=dword:123456789\n", "s.reg:3: expected dword:XXXXXXXX (1 to 8 hex digits) after '='"},
      {good + "\"A\"=dword:12g\n", "s.reg:3: expected the end of the line after the value"},
      {good + "\"A\"=- x\n", "s.reg:3: expected the end of the line after '-'"},
      {good + "A=dword:1", "s.reg:3: expected a [key] line, a \"name\"=dword:XXXXXXXX value or a # comment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    vx::Platform p;
    // The good lines would turn this 3 into 9, so reading 3 afterwards shows that nothing was
    // applied.
    p.SetDword("k", "Keep", 3);
    std::string error;
    EXPECT_FALSE(p.LoadSettingsText(c.text, "s.reg", &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(Query(p, HKEY_LOCAL_MACHINE, "k", "Keep"), 3);
  }
}

TEST(SettingsFile, ReadsFilesAndReportsMissingOnes) {
  const char* dir = std::getenv("VX_TEST_OUTPUT");
  const std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/platform_settings.reg";
  {
    // The stream lives in its own block so that it is flushed and closed before the file is
    // loaded.
    std::ofstream out(path);
    out << "[" << kVexl16 << "]\n\"LargeCache\"=dword:00000400\n";
  }
  vx::Platform p;
  std::string error;
  ASSERT_TRUE(p.LoadSettingsFile(path, &error)) << error;
  EXPECT_EQ(Query(p, HKEY_LOCAL_MACHINE, kVexl16, "LargeCache"), 0x400);
  EXPECT_FALSE(p.LoadSettingsFile(path + ".missing", &error));
  EXPECT_EQ(error, path + ".missing: cannot be opened");
  // A directory opens but does not read: a failure, not an empty file.
  const std::string folder = path.substr(0, path.rfind('/'));
  EXPECT_FALSE(p.LoadSettingsFile(folder, &error));
  EXPECT_EQ(error, folder + ": cannot be read");
  // Neither failed load disturbs what the first one stored.
  EXPECT_EQ(Query(p, HKEY_LOCAL_MACHINE, kVexl16, "LargeCache"), 0x400);
}

}  // namespace
