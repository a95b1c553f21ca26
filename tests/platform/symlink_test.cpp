// Symbolic-link objects of the simulated object manager: opening by name (with and without
// regard to case), querying into a counted text that fits or does not, and the ntdll entries.
#include <gtest/gtest.h>

#include "support/machine_fixture.h"
#include "winsim/handle.h"
#include "winsim/module.h"
#include "winsim/symlink.h"
#include "winsim/sync.h"

namespace pellan3::testing {
namespace {

class SymbolicLinkTest : public MachineTest {
 protected:
  // Links are dropped after each test so that none set here can answer a lookup in the next.
  void TearDown() override {
    winsim::test::ClearSymbolicLinks();
    MachineTest::TearDown();
  }
  // The attributes point to the counted text, which points to the caller's characters. Nothing is
  // copied on the way, so all three must stay alive until the open call returns.
  static NTSTATUS Open(const char16_t* name, ULONG attributes, HANDLE* link) {
    UNICODE_STRING counted{};
    RtlInitUnicodeString(&counted, name);
    OBJECT_ATTRIBUTES object{};
    object.Length = sizeof(object);
    object.ObjectName = &counted;
    object.Attributes = attributes;
    return ZwOpenSymbolicLinkObject(link, SYMBOLIC_LINK_QUERY, &object);
  }
};

TEST_F(SymbolicLinkTest, OpensByNameAndAnswersItsTarget) {
  winsim::test::SetSymbolicLink(u"\\GLOBAL??\\C:", u"\\Device\\HarddiskVolume2");
  HANDLE link = nullptr;
  EXPECT_EQ(Open(u"\\global??\\c:", 0, &link), STATUS_OBJECT_NAME_NOT_FOUND) << "exact without the case flag";
  ASSERT_EQ(Open(u"\\global??\\c:", OBJ_CASE_INSENSITIVE, &link), STATUS_SUCCESS);
  // Lengths in a UNICODE_STRING are bytes: this buffer offers 16, while the 23 units of the target
  // need 46, with no terminator counted.
  char16_t buffer[8] = {};
  UNICODE_STRING small{0, sizeof(buffer), buffer};
  ULONG needed = 0;
  EXPECT_EQ(ZwQuerySymbolicLinkObject(link, &small, &needed), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 23u * 2);
  EXPECT_EQ(small.Length, 0u);
  char16_t large[64] = {};
  UNICODE_STRING fits{0, sizeof(large), large};
  ASSERT_EQ(ZwQuerySymbolicLinkObject(link, &fits, nullptr), STATUS_SUCCESS);
  // The text is taken by its Length, halved into units, rather than up to a terminator.
  EXPECT_EQ(std::u16string(large, fits.Length / 2), u"\\Device\\HarddiskVolume2");
  EXPECT_EQ(NtClose(link), STATUS_SUCCESS);
  EXPECT_EQ(ZwQuerySymbolicLinkObject(link, &fits, nullptr), STATUS_INVALID_HANDLE);
  // A live handle of another kind gets the same status as the closed one above.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(ZwQuerySymbolicLinkObject(event, &fits, nullptr), STATUS_INVALID_HANDLE) << "not a link";
  CloseHandle(event);
  // The case flag is set, so only the missing name can cause this failure.
  EXPECT_EQ(Open(u"\\GLOBAL??\\D:", OBJ_CASE_INSENSITIVE, &link), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(ZwOpenSymbolicLinkObject(nullptr, 1, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(SymbolicLinkTest, NtdllHasBothEntries) {
  HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
  ASSERT_NE(ntdll, nullptr);
  // Looking the entry up by name must give the very function that direct callers link to, so both
  // routes behave alike.
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(ntdll, "ZwOpenSymbolicLinkObject")),
            reinterpret_cast<void*>(&ZwOpenSymbolicLinkObject));
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(ntdll, "ZwQuerySymbolicLinkObject")),
            reinterpret_cast<void*>(&ZwQuerySymbolicLinkObject));
}

}  // namespace
}  // namespace pellan3::testing
