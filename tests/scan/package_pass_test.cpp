// The package pass with the deep-scan library's package enumerator: members of a zip made here
// arrive as "<package>=>member" items with their content and digests, member names that try to
// leave the extraction folder place nothing outside it, the member count is capped, the digests
// reach the member's record, and the host answering 0 to message 127 ends the pass unopened.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pellan3/ComPtr.h"
#include "pellan3/ItemInterfaces.h"
#include "pellan3/PackageEnumerator.h"
#include "pellan3/PassedOver.h"
#include "scan/PassRecords.h"
#include "scan/controller_doubles.h"
#include "suite/deepscan/deepscan_control.h"
#include "support/machine_fixture.h"
#include "support/neutral_scan_item.h"
#include "support/stack_double.h"
#include "winsim/module.h"
#include "winsim/stream.h"

namespace pellan3::testing {
namespace {

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// One member of a zip made for a test: a regular file with `data`, or a symbolic link to `data`.
struct Member {
  std::string name;
  std::string data;
  bool link = false;
};

// The members as a zip, or with `format` ARCHIVE_FORMAT_7ZIP as a 7z.
std::string ZipOf(const std::vector<Member>& members, int format = ARCHIVE_FORMAT_ZIP) {
  std::vector<char> out(8 << 20);
  std::size_t used = 0;
  archive* writer = archive_write_new();
  archive_write_set_format(writer, format);
  archive_write_open_memory(writer, out.data(), out.size(), &used);
  for (const Member& m : members) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, m.name.c_str());
    if (!m.name.empty() && m.name.back() == '/') {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_size(entry, 0);
    } else if (m.link) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, m.data.c_str());
      archive_entry_set_size(entry, 0);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, static_cast<la_int64_t>(m.data.size()));
    }
    archive_entry_set_perm(entry, 0644);
    archive_write_header(writer, entry);
    if (archive_entry_filetype(entry) == AE_IFREG) archive_write_data(writer, m.data.data(), m.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return std::string(out.data(), used);
}

std::string Hex(const BYTE* bytes, DWORD count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (DWORD i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// A passed-over notice as it was told: the reason, the package, the member and the cap.
struct SeenNotice {
  PassedOverReason reason;
  std::u16string package;
  std::u16string member;
  DWORD error;
  bool operator==(const SeenNotice&) const = default;
};

// The callback of a test: keeps every item handed to it and every passed-over notice.
class KeepingCallback final : public IZorEnumCallback {
 public:
  // The items' code lives in the library: they go before it is unloaded.
  void Clear() {
    for (IZorEnumItem* item : items) item->Release();
    items.clear();
    notices.clear();
  }
  HRESULT OnFindItem(IZorEnumItem* item) override {
    items.push_back(item);
    return S_OK;
  }
  DWORD OnEnumMessage(DWORD message, DWORD wparam, LONG_PTR lparam) override {
    if (message == 4 && wparam == kLeftOutPassedOver && lparam != 0) {
      const auto& notice = *reinterpret_cast<const PassedOverNotice*>(lparam);
      notices.push_back({notice.reason, notice.path != nullptr ? notice.path : u"",
                         notice.member != nullptr ? notice.member : u"", notice.error});
    }
    return 0;
  }
  HRESULT OnFindItem2(IZorEnumItem* item) override { return OnFindItem(item); }
  std::vector<IZorEnumItem*> items;
  std::vector<SeenNotice> notices;
};

class PackageMemberTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(InstallSuiteFile("deepscan.dll", kDeepscanFolder).empty());
    ASSERT_NE(InstallSelfModule(), nullptr);
  }
  void TearDown() override {
    callback_.Clear();
    if (enumerator_ != nullptr) enumerator_->Release();
    ControllerTest::TearDown();
  }
  // The zip at C:\pkg\t.zip, enumerated into the folder C:\x\out; the enumerator's answer.
  HRESULT Enumerate(const std::vector<Member>& members, bool flag = false, int format = ARCHIVE_FORMAT_ZIP) {
    WriteHostFile("drive_c/pkg/t.zip", ZipOf(members, format));
    return EnumerateAsIs(flag);
  }
  // The file C:\pkg\t.zip as it stands (it may be missing), enumerated into C:\x\out.
  HRESULT EnumerateAsIs(bool flag = false) {
    std::filesystem::create_directories(HostPath("drive_c/x"));
    before_ = Snapshot();
    controller_->CreatePackageEnumerator(&enumerator_, false, kClsidPackageEnumerator);
    if (enumerator_ == nullptr) return E_UNEXPECTED;
    SetText(kPackageEnumPropPath, u"C:\\pkg\\t.zip");
    SetText(kPackageEnumPropExtractFolder, u"C:\\x\\out");
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BOOL;
    value.boolVal = flag ? VARIANT_TRUE : VARIANT_FALSE;
    enumerator_->SetProperty(kPackageEnumPropFlag, &value);
    enumerator_->Start(&callback_);
    return enumerator_->Enumerate();
  }
  void SetText(DWORD id, const char16_t* text) {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocString(text);
    enumerator_->SetProperty(id, &value);
    VariantClear(&value);
  }
  std::vector<std::u16string> Names() {
    std::vector<std::u16string> names;
    for (IZorEnumItem* item : callback_.items) names.emplace_back(item->GetPath(0));
    return names;
  }
  // Every path below the machine root.
  std::set<std::string> Snapshot() {
    std::set<std::string> paths;
    const std::filesystem::path root = HostPath("");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
      paths.insert(std::filesystem::relative(entry.path(), root).generic_string());
    return paths;
  }

  std::set<std::string> before_;  // the machine's paths before the enumeration
  IZorEnumerator* enumerator_ = nullptr;
  KeepingCallback callback_;
};

TEST_F(PackageMemberTest, MembersArriveByInnerNameWithContentAndDigests) {
  ASSERT_EQ(Enumerate({{"inner/eicar.com", kEicar}, {"inner/", ""}, {"ok.txt", "clean\n"}}, true), S_OK);
  ASSERT_EQ(Names(), (std::vector<std::u16string>{u"C:\\pkg\\t.zip=>inner\\eicar.com", u"C:\\pkg\\t.zip=>ok.txt"}));
  EXPECT_TRUE(callback_.notices.empty());  // every member was read
  IZorEnumItem* first = callback_.items[0];
  EXPECT_EQ(first->GetItemType(), 50u);
  EXPECT_EQ(first->GetKind(), kEnumKindPackageEntry);
  ComPtr<IPackageItem> member;
  ASSERT_EQ(first->QueryInterface(IID_IPackageItem, member.ReceiveVoid()), S_OK);
  // The digests of the standard test file.
  BYTE digest[32] = {};
  DWORD size = 32;
  ASSERT_EQ(member->GetDigest(kLargeDigestMd5, digest, &size), S_OK);
  EXPECT_EQ(Hex(digest, size), "44d88612fea8a8f36de82e1278abb02f");
  size = 32;
  ASSERT_EQ(member->GetDigest(kLargeDigestSha1, digest, &size), S_OK);
  EXPECT_EQ(Hex(digest, size), "3395856ce81f2b7382dee72602f798b642f14140");
  size = 32;
  ASSERT_EQ(member->GetDigest(kLargeDigestSha256, digest, &size), S_OK);
  EXPECT_EQ(Hex(digest, size), "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f");
  size = 19;
  EXPECT_EQ(member->GetDigest(kLargeDigestSha1, digest, &size), E_OUTOFMEMORY);
  EXPECT_EQ(size, 20u);
  size = 32;
  EXPECT_EQ(member->GetDigest(kLargeDigestVariable, digest, &size), E_NOTIMPL);
  // The content is the member's bytes, and its information record of kind 1 gives their count.
  ComPtr<IUnknown> content;
  ComPtr<IStream> stream;
  ASSERT_EQ(member->GetContent(content.Receive()), S_OK);
  ASSERT_EQ(content->QueryInterface(IID_IStream, stream.ReceiveVoid()), S_OK);
  char bytes[128] = {};
  ULONG read = 0;
  stream->Read(bytes, sizeof bytes, &read);
  EXPECT_EQ(std::string(bytes, read), kEicar);
  EXPECT_EQ(CMainController::QueryItemDataSize(member.Get()), kEicar.size());
  // Property 1001 carries the package's flag, as VT_BOOL and as VT_I2.
  VARIANT flag;
  VariantInit(&flag);
  ASSERT_EQ(member->GetProperty(kPackagePropFlagged, &flag), S_OK);
  EXPECT_EQ(flag.vt, VT_BOOL);
  EXPECT_EQ(flag.boolVal, VARIANT_TRUE);
  VariantInit(&flag);
  flag.vt = VT_I2;
  ASSERT_EQ(member->GetProperty(kPackagePropFlagged, &flag), S_OK);
  EXPECT_EQ(flag.vt, VT_I2);
  EXPECT_NE(flag.iVal, 0);
}

TEST_F(PackageMemberTest, ASevenZipPackageIsOpenedLikeAZip) {
  ASSERT_EQ(Enumerate({{"inner/eicar.com", kEicar}, {"ok.txt", "clean\n"}}, false, ARCHIVE_FORMAT_7ZIP), S_OK);
  ASSERT_EQ(Names(), (std::vector<std::u16string>{u"C:\\pkg\\t.zip=>inner\\eicar.com", u"C:\\pkg\\t.zip=>ok.txt"}));
  ComPtr<IPackageItem> member;
  ASSERT_EQ(callback_.items[0]->QueryInterface(IID_IPackageItem, member.ReceiveVoid()), S_OK);
  BYTE digest[16] = {};
  DWORD size = 16;
  ASSERT_EQ(member->GetDigest(kLargeDigestMd5, digest, &size), S_OK);
  EXPECT_EQ(Hex(digest, size), "44d88612fea8a8f36de82e1278abb02f");
}

TEST_F(PackageMemberTest, AMembersDigestsAndSizeReachItsRecord) {
  ASSERT_EQ(Enumerate({{"inner/eicar.com", kEicar}}, true), S_OK);
  ASSERT_EQ(callback_.items.size(), 1u);
  FileRecord record;
  controller_->AppendDigestTags(callback_.items[0], &record);
  EXPECT_EQ(Hex(record.md5, 16), "44d88612fea8a8f36de82e1278abb02f");
  EXPECT_EQ(std::u16string(record.taggedDigests),
            u"<sha1>3395856CE81F2B7382DEE72602F798B642F14140</sha1>"
            u"<sha256>275A021BBFB6489E54D471899F7DB9D1663FC695EC2FE2A2C4538AABF651FD0F</sha256>");
  EXPECT_EQ(record.itemFlags & 0x20u, 0x20u);  // the package was flagged
  EXPECT_EQ(record.value30, 1u);
  EXPECT_EQ(record.fileSize, kEicar.size());
}

TEST_F(PackageMemberTest, MemberNamesThatTryToLeaveTheFolderPlaceNothingOutsideIt) {
  const HRESULT answer = Enumerate({{"../x/escaped.txt", "up"},
                                    {"/abs/rooted.txt", "root"},
                                    {"C:/drive.txt", "drive"},
                                    {"a/../../twice.txt", "twice"},
                                    {"link", "/etc/passwd", true},
                                    {"link/through.txt", "through"}});
  EXPECT_EQ(answer, S_OK);
  // Links are passed over; every other name is shown without its way out.
  EXPECT_EQ(Names(), (std::vector<std::u16string>{u"C:\\pkg\\t.zip=>x\\escaped.txt", u"C:\\pkg\\t.zip=>abs\\rooted.txt",
                                                   u"C:\\pkg\\t.zip=>drive.txt", u"C:\\pkg\\t.zip=>a\\twice.txt",
                                                   u"C:\\pkg\\t.zip=>link\\through.txt"}));
  for (const std::string& path : Snapshot()) {
    if (before_.count(path) == 0) {
      EXPECT_EQ(path.rfind("drive_c/x/out", 0), 0u) << path;
    }
  }
  EXPECT_FALSE(std::filesystem::exists("/abs/rooted.txt"));
  // What was written lies directly inside the extraction folder, as plain files.
  for (const auto& entry : std::filesystem::directory_iterator(HostPath("drive_c/x/out")))
    EXPECT_TRUE(entry.is_regular_file() && !entry.is_symlink()) << entry.path();
}

TEST_F(PackageMemberTest, MoreMembersThanTheCapEndWithAClearAnswer) {
  // Every entry counts, folders too; three files before them are handed on, none after the cap.
  std::vector<Member> members = {{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}};
  for (DWORD i = 3; i < kPackageMemberCountLimit; ++i) members.push_back({"d" + std::to_string(i) + "/", ""});
  members.push_back({"last.txt", "after the cap"});
  members.push_back({"later.txt", "after the cap too"});
  EXPECT_EQ(Enumerate(members), kPackageTooManyMembers);
  EXPECT_EQ(Names(), (std::vector<std::u16string>{u"C:\\pkg\\t.zip=>a.txt", u"C:\\pkg\\t.zip=>b.txt",
                                                   u"C:\\pkg\\t.zip=>c.txt"}));
  // The first entry over the cap is named to the host (ERROR_MORE_DATA: it and all after it).
  EXPECT_EQ(callback_.notices, (std::vector<SeenNotice>{
                                   {PassedOverReason::kOverPackageCap, u"C:\\pkg\\t.zip", u"last.txt", 234}}));
}

// The package C:\pkg\t.zip with `bytes` (none: no such file), the extraction folder's place
// taken by a file or not; what the enumerator answers, hands on and names.
struct BrokenPackageCase {
  const char* name;
  std::optional<std::string> bytes;
  bool folderIsFile;
  HRESULT answer;
  std::vector<std::u16string> names;
  std::vector<SeenNotice> notices;
};

// The bytes of `whole` up to `length`.
std::string Cut(const std::string& whole, std::size_t length) { return whole.substr(0, length); }

// A tar of two members of 2,000 bytes each (a header block of 512 bytes before each member's data).
std::string TwoMemberTar() {
  std::vector<char> out(1 << 20);
  std::size_t used = 0;
  archive* writer = archive_write_new();
  archive_write_set_format_ustar(writer);
  archive_write_open_memory(writer, out.data(), out.size(), &used);
  for (const char* name : {"a.txt", "b.txt"}) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name);
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, 2000);
    archive_write_header(writer, entry);
    archive_write_data(writer, std::string(2000, name[0]).data(), 2000);
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return std::string(out.data(), used);
}

TEST_F(PackageMemberTest, APackageOrMemberThatBreaksOffIsNamedAndAFileThatIsNoArchiveIsNot) {
  const std::u16string package = u"C:\\pkg\\t.zip";
  const std::string twoMembers = ZipOf({{"a.txt", "a"}, {"b.txt", "b"}});
  const BrokenPackageCase cases[] = {
      {"a text file: no format claims it, nothing to name", "plain text, no archive\n", false, kPackageUnreadable,
       {}, {}},
      {"a package that is not there: it cannot be opened (ERROR_FILE_NOT_FOUND)", std::nullopt, false,
       HRESULT_FROM_WIN32(2), {}, {{PassedOverReason::kPackageUnreadable, package, u"", 2}}},
      {"a zip cut in its second member's header: the first is read, the listing breaks off",
       Cut(twoMembers, twoMembers.find("PK\x03\x04", 4) + 10), false, kPackageUnreadable, {package + u"=>a.txt"},
       {{PassedOverReason::kPackageUnreadable, package, u"", 1392}}},
      // Nothing of the tar is left after the cut, so no further header claims a member.
      {"a tar cut in its first member's data: that member is named",
       Cut(TwoMemberTar(), 512 + 1000), false, kPackageUnreadable, {},
       {{PassedOverReason::kPackageMemberUnreadable, package, u"a.txt", 1392}}},
      {"the extraction folder is a file: no member can be written (ERROR_PATH_NOT_FOUND), each is named",
       twoMembers, true, kPackageUnreadable, {},
       {{PassedOverReason::kPackageMemberUnreadable, package, u"a.txt", 3},
        {PassedOverReason::kPackageMemberUnreadable, package, u"b.txt", 3}}},
  };
  for (const BrokenPackageCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(HostPath("drive_c/pkg"));
    std::filesystem::remove_all(HostPath("drive_c/x"));
    std::filesystem::create_directories(HostPath("drive_c/pkg"));
    if (c.bytes) WriteHostFile("drive_c/pkg/t.zip", *c.bytes);
    if (c.folderIsFile) WriteHostFile("drive_c/x/out", "a file where the folder goes");
    EXPECT_EQ(EnumerateAsIs(), c.answer);
    EXPECT_EQ(Names(), c.names);
    EXPECT_EQ(callback_.notices, c.notices);
    callback_.Clear();
    enumerator_->Release();
    enumerator_ = nullptr;
  }
}

// A gzip-compressed tar holding a member of `bigSize` zero bytes, then "after.txt".
std::string TarWithBigMember(ULONGLONG bigSize) {
  std::vector<char> out(8 << 20);
  std::size_t used = 0;
  archive* writer = archive_write_new();
  archive_write_set_format_pax_restricted(writer);
  archive_write_add_filter_gzip(writer);
  archive_write_set_options(writer, "gzip:compression-level=1");
  archive_write_open_memory(writer, out.data(), out.size(), &used);
  auto add = [writer](const char* name, ULONGLONG size, const std::string& data) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name);
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    archive_write_header(writer, entry);
    for (ULONGLONG done = 0; done < size; done += data.size()) archive_write_data(writer, data.data(), data.size());
    archive_entry_free(entry);
  };
  add("big.bin", bigSize, std::string(1 << 20, '\0'));
  add("after.txt", 5, "after");
  archive_write_close(writer);
  archive_write_free(writer);
  return std::string(out.data(), used);
}

TEST_F(PackageMemberTest, AGibibyteMemberIsLeftOutWithAClearAnswerAndTheRestHandedOn) {
  WriteHostFile("drive_c/pkg/t.zip", TarWithBigMember(1ull << 30));
  std::filesystem::create_directories(HostPath("drive_c/x"));
  controller_->CreatePackageEnumerator(&enumerator_, false, kClsidPackageEnumerator);
  ASSERT_NE(enumerator_, nullptr);
  SetText(kPackageEnumPropPath, u"C:\\pkg\\t.zip");
  SetText(kPackageEnumPropExtractFolder, u"C:\\x\\out");
  enumerator_->Start(&callback_);
  EXPECT_EQ(enumerator_->Enumerate(), kPackageMemberTooLarge);
  EXPECT_EQ(Names(), std::vector<std::u16string>{u"C:\\pkg\\t.zip=>after.txt"});
  // The member left out is named to the host (ERROR_FILE_TOO_LARGE), the one after it is not.
  EXPECT_EQ(callback_.notices, (std::vector<SeenNotice>{
                                   {PassedOverReason::kOverPackageCap, u"C:\\pkg\\t.zip", u"big.bin", 223}}));
  // Nothing of the large member stays on disk.
  std::uintmax_t written = 0;
  for (const auto& entry : std::filesystem::directory_iterator(HostPath("drive_c/x/out"))) written += entry.file_size();
  EXPECT_EQ(written, 5u);
}

// ---- The pass ------------------------------------------------------------------------------------

class PackagePassTest : public PackageMemberTest {};

// The result item of a package file met by the scan.
class CollectedPackage final : public StackDouble<NeutralScanItem> {
 public:
  explicit CollectedPackage(std::u16string itemPath) : StackDouble(IID_IDSScanResultItem), path(std::move(itemPath)) {}
  std::u16string path;
  LPCWSTR GetPath() override { return path.c_str(); }
  HRESULT GetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
};

TEST_F(PackagePassTest, AHostAnsweringNoToThePackagesEndsThePassUnopened) {
  controller_->SetOption(u"generic.scan.zip", u"1");
  controller_->SetOption(u"generic.zip.maxsize", u"0");
  WriteHostFile("drive_c/pkg/t.zip", ZipOf({{"inner/eicar.com", kEicar}}));
  CollectedPackage item(u"C:\\pkg\\t.zip");
  ASSERT_EQ(controller_->RememberItem(&item), 0);
  HostRecorder host;
  host.answer = 0;
  Record(host);
  controller_->RunPackagePass();
  ASSERT_EQ(host.Count(), 1u);
  EXPECT_EQ(host.messages[0].message, kMessagePackagesFound);
  EXPECT_EQ(host.messages[0].wparam, 1u);
  HMODULE library = GetModuleHandleW(u"deepscan.dll");
  ASSERT_NE(library, nullptr);  // the enumerator was made, then let go unused
  auto count = reinterpret_cast<DeepscanStandinCallCountFunction>(GetProcAddress(library, kDeepscanStandinCallCount));
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count("PackageEnumerate"), 0u);
  EXPECT_EQ(count("PackageSetProperty"), 0u);
}

}  // namespace
}  // namespace pellan3::testing
