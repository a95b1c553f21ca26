// Registry values: raw round trips of every type, size queries, RegGetValueW filters and the
// shell helpers' string handling.
#include "platform/registry_support.h"
#include "support/machine_fixture.h"
#include "winsim/environment.h"
#include "winsim/utf.h"

namespace {

using namespace registry_test;

// Each test starts with key_ open on HKCU\Software\Values. Some tests reach the same key by its
// path instead of through the handle, so the path in SetUp and the ones in the tests have to stay
// equal.
class RegistryValues : public pellan3::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    key_ = CreateKey(HKEY_CURRENT_USER, u"Software\\Values");
  }
  void TearDown() override {
    // The handle is closed before the base class tears down what it set up, the reverse of the
    // order in SetUp.
    RegCloseKey(key_);
    MachineTest::TearDown();
  }
  HKEY key_ = nullptr;
};

// Gives the low width bytes of v, lowest first: Le(5, 4) is 05 00 00 00. Higher bytes are dropped
// without notice. The width must not exceed 8, since a shift by 64 bits is undefined.
std::vector<BYTE> Le(std::uint64_t v, std::size_t width) {
  std::vector<BYTE> out;
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
  return out;
}

TEST_F(RegistryValues, EveryTypeRoundTripsAsRawBytes) {
  struct Case {
    const char16_t* name;
    DWORD type;
    std::vector<BYTE> data;
  };
  // The registry has to keep the bytes as given: it adds no terminator to the unterminated text
  // and accepts a type number outside the named ones. The multi-string passes its length of 9 (3 +
  // 1 + 3 + 1 + 1) because a string built from the bare literal would stop at the first null.
  const Case cases[] = {
      {u"sz", REG_SZ, TextBytes(u"C:\\Program Files\\Zor")},
      {u"sz without terminator", REG_SZ, TextBytes(u"2024-1-2 03:04:05", false)},
      {u"empty sz", REG_SZ, {}},
      {u"expand", REG_EXPAND_SZ, TextBytes(u"%SystemRoot%\\x")},
      {u"binary", REG_BINARY, {0, 1, 2, 0xFF, 0}},
      {u"dword", REG_DWORD, Le(0xDEADBEEF, 4)},
      {u"big endian", REG_DWORD_BIG_ENDIAN, {0x12, 0x34, 0x56, 0x78}},
      {u"multi", REG_MULTI_SZ, TextBytes(std::u16string(u"one\0two\0\0", 9), false)},
      {u"qword", REG_QWORD, Le(0x0123456789ABCDEFull, 8)},
      {u"none", REG_NONE, {}},
      {u"link", REG_LINK, TextBytes(u"\\Registry\\Machine", false)},
      {u"odd type", 0x12345, {9, 8, 7}},
  };
  // Everything is written before anything is read, so a write that disturbs an earlier value shows
  // up in the loop below.
  for (const Case& c : cases) ASSERT_EQ(SetBytes(key_, c.name, c.type, c.data), ERROR_SUCCESS) << winsim::Utf16ToUtf8(c.name);
  // Read back through a fresh handle so nothing comes from the writing handle.
  Key reader;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Values", 0, KEY_READ, reader.put()), ERROR_SUCCESS);
  for (const Case& c : cases) {
    // No case uses 0xFFFF as its type, so a call that leaves the variable untouched fails the type
    // check.
    DWORD type = 0xFFFF;
    EXPECT_EQ(ReadBytes(reader.get(), c.name, &type), c.data) << winsim::Utf16ToUtf8(c.name);
    EXPECT_EQ(type, c.type);
    // The start value is not zero because two cases store no data. From zero, their size check
    // would pass even if the call wrote nothing.
    DWORD size = 0xFFFF;
    // With a null data pointer the call succeeds, instead of reporting ERROR_MORE_DATA, and gives
    // the size in bytes.
    EXPECT_EQ(RegQueryValueExW(reader.get(), c.name, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, c.data.size()) << "size query";
  }
}

// Null and the empty string have to lead to one and the same value: it is written under null, read
// under both, deleted under the empty name and then found missing under null.
TEST_F(RegistryValues, NullAndEmptyNamesAreTheDefaultValue) {
  ASSERT_EQ(SetBytes(key_, nullptr, REG_SZ, TextBytes(u"default")), ERROR_SUCCESS);
  EXPECT_EQ(ReadBytes(key_, u""), TextBytes(u"default"));
  EXPECT_EQ(ReadBytes(key_, nullptr), TextBytes(u"default"));
  EXPECT_EQ(RegDeleteValueW(key_, u""), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(key_, nullptr, nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
}

// The new data is much shorter than the old, 4 bytes after 100, so leftovers of the old value
// would show in the bytes read back.
TEST_F(RegistryValues, ReplacingAValueChangesItsTypeAndSize) {
  ASSERT_EQ(SetBytes(key_, u"v", REG_BINARY, std::vector<BYTE>(100, 7)), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key_, u"v", 5), ERROR_SUCCESS);
  DWORD type = 0;
  EXPECT_EQ(ReadBytes(key_, u"v", &type), Le(5, 4));
  EXPECT_EQ(type, REG_DWORD);
}

// RegGetValueW compares the stored type with the filter, then checks the length of fixed-size
// types and completes strings. The values below are made to stop at different points of that path.
TEST_F(RegistryValues, GetValueFiltersTypesAndCompletesStrings) {
  // Stored as 6 bytes without a terminator. The size checks further down depend on that.
  ASSERT_EQ(SetBytes(key_, u"open", REG_SZ, TextBytes(u"abc", false)), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key_, u"dword", 3), ERROR_SUCCESS);
  ASSERT_EQ(SetBytes(key_, u"bin4", REG_BINARY, Le(9, 4)), ERROR_SUCCESS);
  ASSERT_EQ(SetBytes(key_, u"bin3", REG_BINARY, {1, 2, 3}), ERROR_SUCCESS);
  ASSERT_EQ(SetBytes(key_, u"short dword", REG_DWORD, {1, 2}), ERROR_SUCCESS);
  // One character and no terminator, so both the string's own and the one that closes the list
  // have to be added on reading.
  ASSERT_EQ(SetBytes(key_, u"multi", REG_MULTI_SZ, TextBytes(u"x", false)), ERROR_SUCCESS);
  ASSERT_EQ(SetBytes(key_, u"qword", REG_QWORD, Le(1, 8)), ERROR_SUCCESS);
  struct Case {
    const char16_t* name;
    DWORD flags;
    LSTATUS expected;
  };
  // RRF_RT_DWORD admits REG_DWORD and REG_BINARY. That is why bin4 passes, while bin3 has an
  // admitted type but not the four bytes and gives a mismatch. A type outside the filter gives
  // ERROR_UNSUPPORTED_TYPE instead. The last two rows are refused for their flags: zero names no
  // type, and RRF_RT_REG_EXPAND_SZ needs RRF_NOEXPAND beside it.
  const Case cases[] = {
      {u"open", RRF_RT_REG_SZ, ERROR_SUCCESS},
      {u"open", RRF_RT_REG_DWORD, ERROR_UNSUPPORTED_TYPE},
      {u"open", RRF_RT_ANY, ERROR_SUCCESS},
      {u"dword", RRF_RT_DWORD, ERROR_SUCCESS},
      {u"dword", RRF_RT_REG_SZ | RRF_RT_REG_MULTI_SZ, ERROR_UNSUPPORTED_TYPE},
      {u"bin4", RRF_RT_DWORD, ERROR_SUCCESS},
      {u"bin3", RRF_RT_DWORD, ERROR_DATATYPE_MISMATCH},
      {u"bin3", RRF_RT_REG_BINARY, ERROR_SUCCESS},
      {u"short dword", RRF_RT_REG_DWORD, ERROR_DATATYPE_MISMATCH},
      {u"qword", RRF_RT_QWORD, ERROR_SUCCESS},
      {u"qword", RRF_RT_DWORD, ERROR_UNSUPPORTED_TYPE},
      {u"missing", RRF_RT_ANY, ERROR_FILE_NOT_FOUND},
      {u"open", 0, ERROR_INVALID_PARAMETER},
      {u"open", RRF_RT_REG_EXPAND_SZ, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    BYTE data[64];
    // Set again on each pass because the call writes the value's size into it.
    DWORD size = sizeof data;
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Values", c.name, c.flags, nullptr, data, &size), c.expected)
        << "flags " << c.flags;
  }
  // Strings come back terminated, and the size counts the added terminator.
  DWORD size = 0;
  // A null subkey means the value lies in key_ itself. The answer is 8 where 6 bytes are stored:
  // three characters and the added terminator, two bytes apiece.
  ASSERT_EQ(RegGetValueW(key_, nullptr, u"open", RRF_RT_REG_SZ, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 8u);
  std::vector<BYTE> data(size);
  ASSERT_EQ(RegGetValueW(key_, nullptr, u"open", RRF_RT_REG_SZ, nullptr, data.data(), &size), ERROR_SUCCESS);
  EXPECT_EQ(data, TextBytes(u"abc"));
  size = 0;
  ASSERT_EQ(RegGetValueW(key_, nullptr, u"multi", RRF_RT_REG_MULTI_SZ, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 6u) << "x, terminator, list terminator";
  // A buffer too small: ERROR_MORE_DATA with the size, zeroed on request.
  BYTE small[4] = {1, 1, 1, 1};
  // Four bytes cannot hold the 8 needed. The buffer starts as ones so that the zeroing can be
  // seen.
  size = sizeof small;
  EXPECT_EQ(RegGetValueW(key_, nullptr, u"open", RRF_RT_REG_SZ | RRF_ZEROONFAILURE, nullptr, small, &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::vector<BYTE>(small, small + 4), std::vector<BYTE>(4, 0));
}

TEST_F(RegistryValues, ExpandableStringsAreExpandedUnlessAskedNotTo) {
  ASSERT_TRUE(SetEnvironmentVariableW(u"ZOR_HOME", u"C:\\Zor"));
  ASSERT_EQ(SetBytes(key_, u"path", REG_EXPAND_SZ, TextBytes(u"%ZOR_HOME%\\bin")), ERROR_SUCCESS);

  char16_t text[64];
  DWORD size = sizeof text, type = 0;
  // The filter names REG_SZ, yet the stored REG_EXPAND_SZ passes, since after expansion the value
  // is handed out as REG_SZ.
  ASSERT_EQ(RegGetValueW(key_, nullptr, u"path", RRF_RT_REG_SZ, &type, text, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(std::u16string(text), u"C:\\Zor\\bin");
  // The size is that of the expanded text: 10 characters and the terminator make 22 bytes, against
  // 30 for the stored text.
  EXPECT_EQ(size, sizeof(u"C:\\Zor\\bin"));

  // The last call left 22 here, too little for the 30 bytes of the unexpanded text.
  size = sizeof text;
  ASSERT_EQ(RegGetValueW(key_, nullptr, u"path", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, text, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_EQ(std::u16string(text), u"%ZOR_HOME%\\bin");

  size = sizeof text;
  // SHGetValueW has no flags to pass, and it expands the text and reports REG_SZ.
  ASSERT_EQ(SHGetValueW(HKEY_CURRENT_USER, u"Software\\Values", u"path", &type, text, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(std::u16string(text), u"C:\\Zor\\bin");

  // RegQueryValueExW gives the stored text.
  EXPECT_EQ(ReadBytes(key_, u"path", &type), TextBytes(u"%ZOR_HOME%\\bin"));
  EXPECT_EQ(type, REG_EXPAND_SZ);
}

TEST_F(RegistryValues, ShellHelpersCreateReadAndDelete) {
  const DWORD one = 1;
  // No key is created beforehand: SHSetValueW makes the missing ones along the path.
  ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZorSafe\\ZorScan", u"netCheck", REG_DWORD, &one, 4), ERROR_SUCCESS);
  DWORD value = 0, size = sizeof value, type = 0;
  // Key and value names are spelled in another case than when written, as look-ups ignore case.
  ASSERT_EQ(SHGetValueW(HKEY_LOCAL_MACHINE, u"Software\\zorsafe\\zorscan", u"NETCHECK", &type, &value, &size), ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(type, REG_DWORD);

  // A text stored without its terminator reads back terminated through the shell helpers.
  const std::vector<BYTE> stamp = TextBytes(u"2024-5-6 07:08:09", false);
  ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZorSafe\\ZorScan", u"uatt", REG_SZ, stamp.data(),
                        static_cast<DWORD>(stamp.size())),
            ERROR_SUCCESS);
  char16_t text[64];
  size = sizeof text;
  ASSERT_EQ(SHGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZorSafe\\ZorScan", u"uatt", nullptr, text, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"2024-5-6 07:08:09");
  // The 17 characters are stored as 34 bytes and come back as 36 with the terminator.
  EXPECT_EQ(size, stamp.size() + 2);
  // Room for two characters only, so the call fails but still reports the 36 bytes it needs.
  size = 4;
  EXPECT_EQ(SHGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZorSafe\\ZorScan", u"uatt", nullptr, text, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, stamp.size() + 2);

  ASSERT_EQ(SHDeleteValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZorSafe\\ZorScan", u"netCheck"), ERROR_SUCCESS);
  // With type, data and size all null, the call just asks whether the value exists.
  EXPECT_EQ(SHGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZorSafe\\ZorScan", u"netCheck", nullptr, nullptr, nullptr),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(SHDeleteValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZorSafe\\Missing", u"x"), ERROR_FILE_NOT_FOUND);
  // ZorSafe still holds the subkey ZorScan with its value uatt, so this deletes a whole tree and
  // not an empty key.
  ASSERT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZorSafe"), ERROR_SUCCESS);
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZorSafe"));
}

TEST_F(RegistryValues, EnumValueGivesNameTypeAndData) {
  ASSERT_EQ(SetDword(key_, u"first", 11), ERROR_SUCCESS);
  ASSERT_EQ(SetBytes(key_, u"second", REG_SZ, TextBytes(u"two")), ERROR_SUCCESS);
  char16_t name[32];
  BYTE data[32];
  DWORD nameSize = 32, dataSize = sizeof data, type = 0;
  // Indexes start at 0, and the test counts on the values being listed in the order they were set.
  // The name size goes in as room in characters and comes out as the length without the
  // terminator, while the data size is in bytes.
  ASSERT_EQ(RegEnumValueW(key_, 1, name, &nameSize, nullptr, &type, data, &dataSize), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name, nameSize), u"second");
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(std::vector<BYTE>(data, data + dataSize), TextBytes(u"two"));
}

}  // namespace
