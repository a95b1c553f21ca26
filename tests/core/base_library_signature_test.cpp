// The signature checks over maker-signed PE fixtures, and the gate's and the verified load's use
// of them.
#include <string>

#include "core/BaseLibrary.h"
#include "core/base_library_support.h"
#include "modsign/ModuleSigner.h"
#include "pebuilder/PeBuilder.h"
#include "core/ModuleSignature.h"
#include "report/signing_fixture.h"
#include "winsim/error.h"
#include "winsim/testctl.h"
#include "winsim/utf.h"

namespace pellan3::testing {
namespace {

using modsign::Bytes;
using pe::PeBuilder;
using pe::ResourceName;

// The code bytes follow a fixed pattern, so every build gives the same image. The 128 zero bytes
// of resource are there only for the carrier that stores its signature record in a resource, and
// are put in before signing.
Bytes Unsigned(bool resourceSlot) {
  PeBuilder b;
  Bytes code(0x200);
  for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(i * 7 + 3);
  b.AddSection(".text", code);
  if (resourceSlot) b.AddResource(ResourceName::Id(10), ResourceName::Id(721), 1033, Bytes(128, 0));
  return b.Build();
}

// Where the signature record is kept in the image. kBroken is a certificate record like
// kCertificate, but with its digest corrupted.
enum class Carrier { kNone, kCertificate, kResource, kTrailer, kBroken };

struct SignatureCase {
  const char* name;
  Carrier carrier;
  int verified;        // VerifyFileSignature / GetFileSignatureVerdict
  DWORD method;        // the verdict word handed back
  // Kept apart from the verified result because the two can differ: a resource record verifies
  // with 1 but is accepted with 0.
  int accepted;        // IsSignatureAccepted / IsFileSignatureAccepted
};

class SignatureCheckTest : public BaseLibraryTest, public ::testing::WithParamInterface<SignatureCase> {
 protected:
  void SetUp() override {
    BaseLibraryTest::SetUp();
    keys_ = BuildSignerKeys();
    // Skipping here keeps the test bodies from running, so Write can dereference the keys without
    // a check of its own.
    if (keys_ == nullptr) GTEST_SKIP() << "the build's private keys are not available";
  }
  // Writes the fixture as `windowsPath` (below C:\).
  std::u16string Write(Carrier carrier, const std::string& relative) {
    Bytes image = Unsigned(carrier == Carrier::kResource);
    std::string error;
    modsign::SignOptions options;
    switch (carrier) {
      case Carrier::kNone: break;
      case Carrier::kCertificate: EXPECT_TRUE(modsign::AddCertificateRecord(image, 1, *keys_, options, &error)); break;
      case Carrier::kResource: EXPECT_TRUE(modsign::AddResourceRecord(image, *keys_, options, &error)); break;
      case Carrier::kTrailer: EXPECT_TRUE(modsign::AddTrailerRecord(image, *keys_, options, &error)); break;
      case Carrier::kBroken:
        // The record is present but does not match, and the table expects the same outcome as for
        // a file with no signature at all.
        options.corruptDigest = true;
        EXPECT_TRUE(modsign::AddCertificateRecord(image, 1, *keys_, options, &error));
        break;
    }
    WriteHostFile("drive_c/" + relative, std::string(image.begin(), image.end()));
    // The relative path uses forward slashes for the host file and is turned round for the caller:
    // "fixtures/module.dll" gives C:\fixtures\module.dll.
    std::string windows = "C:\\" + relative;
    for (char& ch : windows) if (ch == '/') ch = '\\';
    return winsim::Utf8ToUtf16(windows);
  }
  const modsign::SignerKeys* keys_ = nullptr;
};

TEST_P(SignatureCheckTest, VerdictAndAcceptance) {
  const SignatureCase& c = GetParam();
  const std::u16string path = Write(c.carrier, "fixtures/module.dll");
  // No case expects 7, so both functions must write the verdict word themselves, including the
  // all-ones value on failure. It is set again before the second call for the same reason.
  DWORD method = 7;
  EXPECT_EQ(VerifyFileSignature(path.c_str(), &method), c.verified);
  EXPECT_EQ(method, c.method);
  method = 7;
  EXPECT_EQ(GetFileSignatureVerdict(path.c_str(), &method), c.verified);
  EXPECT_EQ(method, c.method);
  EXPECT_EQ(IsSignatureAccepted(path.c_str()), c.accepted);
  EXPECT_EQ(IsFileSignatureAccepted(path.c_str()), c.accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Carriers, SignatureCheckTest,
    ::testing::Values(SignatureCase{"Unsigned", Carrier::kNone, 0, 0xFFFFFFFFu, 0},
                      SignatureCase{"CertificateRecord", Carrier::kCertificate, 1, kSignatureMethodCertKind1, 1},
                      SignatureCase{"ResourceRecordIsRefused", Carrier::kResource, 1, kSignatureMethodResource, 0},
                      SignatureCase{"TrailerRecord", Carrier::kTrailer, 1, kSignatureMethodTrailer, 1},
                      SignatureCase{"BrokenSignature", Carrier::kBroken, 0, 0xFFFFFFFFu, 0}),
    [](const ::testing::TestParamInfo<SignatureCase>& info) { return std::string(info.param.name); });

TEST_F(BaseLibraryTest, AMissingFileIsNotVerifiedAndLeavesTheSystemError) {
  // The folder has to exist so that the error is a missing file and not a missing path.
  EnsureFolder(u"C:\\fixtures");
  DWORD method = 0;
  // Cleared so that the code read below must come from the verification, which has to keep it
  // through its own clean-up.
  SetLastError(0);
  EXPECT_EQ(VerifyFileSignature(u"C:\\fixtures\\missing.dll", &method), 0);
  EXPECT_EQ(method, 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(IsFileSignatureAccepted(u"C:\\fixtures\\missing.dll"), 0);
  // The verdict pointer is optional: a null one changes nothing in the result.
  EXPECT_EQ(VerifyFileSignature(u"C:\\fixtures\\missing.dll", nullptr), 0);
}

// The gate's last question: with the device not knowing the process, a maker-signed file beside
// the library is admitted (the load is tried) and a resource-signed one is not.
TEST_P(SignatureCheckTest, TheGateLoadsOnlyAcceptedFilesWhenTheDeviceDoesNotKnowTheProcess) {
  const SignatureCase& c = GetParam();
  // The fixture takes the base library's name and folder, so the ordinary search finds it and only
  // the gate decides whether a load is tried.
  Write(c.carrier, "Program Files (x86)/ZorSuite/deepscan/zorbase.dll");
  SetDeviceKnowsProcess(false);
  // Reset after the set-up, which loads modules of its own. As the load returns 0 for every
  // carrier, the count of LoadLibraryW calls is the only sign that the gate let the file through.
  winsim::test::ResetCallCounts();
  EXPECT_EQ(BaseLibraryLoad(), 0);  // PE fixtures are not loadable here either way
  EXPECT_EQ(winsim::test::CallCount("LoadLibraryW") > 0, c.accepted == 1);
}

TEST_P(SignatureCheckTest, LoadLibraryVerifiedChecksUnlessTheDeviceKnowsTheProcess) {
  const SignatureCase& c = GetParam();
  const std::u16string path = Write(c.carrier, "fixtures/lib.dll");
  SetDeviceKnowsProcess(false);
  winsim::test::ResetCallCounts();
  // The result is null for every carrier, since the fixture cannot be loaded, so the
  // LoadLibraryExW count shows whether the check was passed.
  EXPECT_EQ(LoadLibraryVerified(path.c_str()), nullptr);
  EXPECT_EQ(winsim::test::CallCount("LoadLibraryExW") > 0, c.accepted == 1);
}

TEST_F(BaseLibraryTest, LoadLibraryVerifiedLoadsWithoutCheckWhenTheDeviceKnowsTheProcess) {
  EnsureFolder(u"C:\\Libs");
  const std::u16string path = InstallSuiteFile("zorbase.dll", u"C:\\Libs");
  HMODULE module = LoadLibraryVerified(path.c_str());
  ASSERT_NE(module, nullptr);
  // Already loaded: loaded again by its real name, whatever the device says.
  SetDeviceKnowsProcess(false);
  // The path differs in case and goes through "..", so it must be resolved to the loaded file
  // before the comparison. The same handle comes back with one more reference.
  EXPECT_EQ(LoadLibraryVerified(u"C:\\Libs\\..\\Libs\\ZORBASE.DLL"), module);
  // Two loads need two frees. With a reference left over, the last call would find the module
  // still loaded and would not reach the signature check.
  FreeLibrary(module);
  FreeLibrary(module);
  EXPECT_EQ(LoadLibraryVerified(path.c_str()), nullptr);  // ELF: no signature, device says no
}

}  // namespace
}  // namespace pellan3::testing
