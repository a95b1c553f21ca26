// The cloud model query client as a host gets it from the library's table: its binding of the
// communication client and the model feature library, the request it sends (checked byte for
// byte after the stand-in unpacks it), the answer it copies into the records, and its failures.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "library_host.h"
#include "pellan3/ModelQuery.h"
#include "suite/skycomm2/skycomm2_control.h"
#include "suite/skycomm2/vyx_request_reader.h"
#include "winsim/oleaut.h"
#include "winsim/testctl.h"

namespace pellan3::testing {
namespace {

// Both the install folder of zorvyx.dll and the folder passed to Init, so the two have to agree.
constexpr char16_t kModelFolder[] = u"C:\\Program Files (x86)\\ZorSuite\\VYX";

// Lower-case hex, two digits per byte with the high half first: 0x1A becomes "1a". The expected
// requests and the verdict files both use it, so they share one spelling of a digest.
std::string Hex(const BYTE* bytes, std::size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) (text += digits[bytes[i] >> 4]) += digits[bytes[i] & 15];
  return text;
}

// Decodes unwrapped base64. Characters outside the alphabet are not skipped, so the text must hold
// none before the padding.
std::string FromBase64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    // Each character adds six bits at the low end. Bits already written out stay above the pending
    // ones, which is why the output is masked with 0xFF.
    buffer = buffer << 6 | static_cast<unsigned>(alphabet.find(c));
    // A byte is written once eight bits are pending, and the rest wait. For "TWFu", T and W give
    // 19 x 64 + 22 = 1238 with 12 bits pending; shifting by 4 gives 77, the letter M, and 4 bits
    // remain.
    if ((bits += 6) >= 8) bytes += static_cast<char>((buffer >> (bits -= 8)) & 0xFF);
  }
  return bytes;
}

// The packed feature block of field 8: a big-endian length, then zlib data; its unpacked text.
std::string UnpackFeatures(const std::string& field) {
  const std::string block = FromBase64(field);
  // The length alone takes four bytes. Failures come back as marker texts rather than exceptions,
  // so a failed comparison prints which stage went wrong.
  if (block.size() < 4) return "<short>";
  const auto* b = reinterpret_cast<const unsigned char*>(block.data());
  // Each byte is widened before its shift so that no bits are lost: 00 00 00 1A reads as 26, the
  // length of "features:first file body!!".
  uLongf length = (uLongf{b[0]} << 24) | (uLongf{b[1]} << 16) | (uLongf{b[2]} << 8) | b[3];
  std::string text(length, '\0');
  if (uncompress(reinterpret_cast<Bytef*>(text.data()), &length, b + 4, block.size() - 4) != Z_OK) return "<bad>";
  // uncompress takes `length` as the room available and returns it as the bytes written, so a
  // block that unpacks to less than it declared is trimmed here.
  return text.substr(0, length);
}

class ModelQueryClientTest : public LibraryHostTest {
 protected:
  std::vector<winsim::test::Setting> MachineSettings() const override {
    // These two ids come back in the request as its mid and m2 lines.
    return {{"zorbase", "idA", "MID-A"}, {"zorbase", "idB", "M2-B"}};
  }
  void SetUp() override {
    LibraryHostTest::SetUp();
    ASSERT_FALSE(InstallSuiteFile("skycomm2.dll", kDeepscanFolder).empty());
    ASSERT_FALSE(InstallSuiteFile("zorvyx.dll", kModelFolder).empty());
    // The test holds its own handle to the communication library so that it can reach the control
    // exports of the module the client works with.
    comm_ = LoadLibraryW((std::u16string(kDeepscanFolder) + u"\\skycomm2.dll").c_str());
    ASSERT_NE(comm_, nullptr);
    // The bodies matter: the expected request holds features and leading bytes taken from them,
    // and their lengths, 17 and 6, are repeated in Batch.
    WriteHostFile("drive_c/apps/one.exe", "first file body!!");
    WriteHostFile("drive_c/apps/two.bin", "second");
    table_ = InitTable();
  }
  void TearDown() override {
    // Clients go first, while the communication library they are bound to is still held.
    for (IVyxScan2* client : made_) client->Release();
    if (comm_ != nullptr) FreeLibrary(comm_);
    LibraryHostTest::TearDown();
  }
  IVyxScan2* NewClient() {
    auto* client = static_cast<IVyxScan2*>(Slot<EngLibCreateVyxScan2Fn>(table_, ENGLIB_SLOT_CREATE_VYX_SCAN2)(0));
    EXPECT_NE(client, nullptr);
    // TearDown releases whatever is listed here, so a test that releases a client itself must also
    // take it off the list.
    if (client != nullptr) made_.push_back(client);
    return client;
  }
  template <class Fn>
  Fn Control(const char* name) const {
    return reinterpret_cast<Fn>(GetProcAddress(comm_, name));
  }
  std::vector<std::string> Requests() const {
    std::vector<std::string> requests;
    const DWORD count = Control<Skycomm2StandinVyxRequestCountFunction>(kSkycomm2StandinVyxRequestCount)();
    auto read = Control<Skycomm2StandinVyxRequestFunction>(kSkycomm2StandinVyxRequest);
    for (DWORD i = 0; i < count; ++i) {
      // Read in two calls: the first, without a buffer, gives the length, and the second fills a
      // string of that size.
      std::string text(read(i, nullptr, 0), '\0');
      read(i, text.data(), static_cast<DWORD>(text.size()));
      requests.push_back(text);
    }
    return requests;
  }
  LONG LastError(IVyxScan2* client) {
    LONG error = 0;
    client->GetLastError(&error);
    return error;
  }

  // Three records: the second has no path.
  struct Batch {
    // The records point into these strings, so a Batch must outlive its query and must not be
    // copied: a copy's records would still point at the original's strings.
    std::u16string one = u"C:\\apps\\one.exe", two = u"C:\\apps\\two.bin", text = u"k:v";
    VyxSampleRecord records[3] = {};
    Batch() {
      for (int i = 0; i < 3; ++i) {
        records[i].recordSize = sizeof(VyxSampleRecord);
        // Every record gets its own digests (MD5 of 10, 11 or 12 repeated), so an answer matched
        // to the wrong record is noticed.
        std::memset(records[i].md5, 0x10 + i, 16);
        std::memset(records[i].sha1, 0x20 + i, 20);
      }
      records[0].path = one.c_str();
      records[0].size = 17;
      records[2].path = two.c_str();
      records[2].size = 6;
      records[2].lastField = text.c_str();
    }
    ~Batch() {
      // The texts a query puts into the records belong to the caller. Records without an answer
      // hold null, which SysFreeString accepts.
      for (VyxSampleRecord& r : records) {
        SysFreeString(r.firstText);
        SysFreeString(r.secondText);
        SysFreeString(r.thirdText);
      }
    }
  };
  // Sets what the service will answer, one line per sample, found by its MD5. The middle record
  // gets no line because it is not sent.
  void WriteVerdicts(const Batch& batch, const std::string& first, const std::string& third) {
    WriteHostFile("drive_c/skycomm2_vyx.txt", Hex(batch.records[0].md5, 16) + " " + first + "\n" +
                                                  Hex(batch.records[2].md5, 16) + " " + third + "\n");
  }

  EngLibFunctionTable table_{};
  HMODULE comm_ = nullptr;
  std::vector<IVyxScan2*> made_;
};

TEST_F(ModelQueryClientTest, TheRequestIsFramedAndWrittenFieldByField) {
  Batch batch;
  // "70.2 5 a b" is read as level 70, sublevel 2, value 5 and two texts, with the third text
  // missing.
  WriteVerdicts(batch, "70.2 5 a b", "41 9 third-first third-second");
  IVyxScan2* client = NewClient();
  ASSERT_EQ(client->Init(kModelFolder), 1u);
  ASSERT_TRUE(client->Query(batch.records, 3, u"ext1", TRUE)) << LastError(client);

  const std::vector<std::string> requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  std::string request = requests[0];
  // Field 8 of each sample (after eight line feeds) is the packed feature block: checked by
  // unpacking, then replaced by a marker so the rest compares as text.
  const char* const features[] = {"features:first file body!!", "features:second"};
  // The search position only moves forward, so sample_1 is looked for after the fields of
  // sample_0.
  std::size_t at = 0;
  for (int sample = 0; sample < 2; ++sample) {
    at = request.find("sample_" + std::to_string(sample) + "=", at);
    ASSERT_NE(at, std::string::npos);
    // Field 0 starts right after the equals sign; each of the eight skips below steps past one
    // line feed and lands on the next field.
    std::size_t field = request.find('=', at) + 1;
    for (int skip = 0; skip < 8; ++skip) field = request.find('\n', field) + 1;
    const std::size_t end = request.find('\n', field);
    // Sample 1 is the third record: samples are numbered as they are sent, so the record without a
    // path leaves no gap.
    EXPECT_EQ(UnpackFeatures(request.substr(field, end - field)), features[sample]) << sample;
    request.replace(field, end - field, "<features>");
    // The replacement changed the length of the text, so `end` is stale; `field` lies before the
    // change and still holds.
    at = field;
  }
  const std::string md5a(32, '0'), sha1a(40, '0');
  // Field 4 is the hex of the file's first 16 bytes: the 17-byte file loses its last "!", and
  // "second" is filled up with ten zero bytes. Fields end in a bare line feed, while header lines
  // and whole samples end in a carriage return and line feed.
  const std::string expected =
      "et=1\r\nmid=MID-A\r\nproduct=zorsafe\r\ncombo=nimbus_sweep\r\nversion=\r\nappext=ext1\r\nm2=M2-B\r\n"
      "sample_0=" + Hex(batch.records[0].md5, 16) + "\nC:\\apps\\one.exe\n17\n5\n" +
      Hex(reinterpret_cast<const BYTE*>("first file body!"), 16) + "\n\n9\n\n<features>\n" +
      Hex(batch.records[0].sha1, 20) + "\n\n\r\n"
      "sample_1=" + Hex(batch.records[2].md5, 16) + "\nC:\\apps\\two.bin\n6\n5\n" +
      Hex(reinterpret_cast<const BYTE*>("second\0\0\0\0\0\0\0\0\0\0"), 16) + "\n\n9\n\n<features>\n" +
      Hex(batch.records[2].sha1, 20) + "\nk:v\n\r\n";
  EXPECT_EQ(request, expected);

  // Compared under the mask, so other status bits may be set as well.
  EXPECT_EQ(batch.records[1].status & kVyxStatusNotSent, kVyxStatusNotSent) << "no path: not sent";
  EXPECT_EQ(batch.records[0].status, 0u);
  EXPECT_EQ(batch.records[0].level, 70);
  EXPECT_EQ(batch.records[0].subLevel, 2);
  EXPECT_EQ(batch.records[0].value, 5);
  EXPECT_EQ(std::u16string(batch.records[0].firstText), u"a");
  EXPECT_EQ(std::u16string(batch.records[0].secondText), u"b");
  ASSERT_NE(batch.records[0].thirdText, nullptr);
  EXPECT_EQ(SysStringLen(batch.records[0].thirdText), 0u) << "an absent text is copied as an empty one";
  EXPECT_EQ(batch.records[2].level, 41);
  EXPECT_EQ(std::u16string(batch.records[2].firstText), u"third-first");
  EXPECT_EQ(batch.records[1].firstText, nullptr);
}

TEST_F(ModelQueryClientTest, OptionsReachTheConfigurationBlockAndTheRequest) {
  // Set before Init; with both numbers at 0 the request must carry a 1 where the first test sees a
  // 5.
  winsim::test::SetMachineSetting("zorvyx", "number1", "0");
  winsim::test::SetMachineSetting("zorvyx", "number2", "0");
  IVyxScan2* client = NewClient();
  const DWORD timeout = 4321;
  // The timeout is passed as a pointer to a DWORD cast to the text type, unlike the other options
  // here, which are real strings.
  client->SetOption(kVyxOptionTimeout, reinterpret_cast<LPCWSTR>(&timeout));
  client->SetOption(kVyxOptionSwitch, u"7");
  client->SetOption(kVyxOptionProduct, u"prod");
  client->SetOption(kVyxOptionConfUrl1, u"http://one/");
  // Null leaves the earlier value in place, so the block's second address is checked below only
  // for not being empty.
  client->SetOption(kVyxOptionConfUrl2, nullptr);  // unchanged
  client->SetOption(kVyxOptionQueryUrl, u"http://query/");
  // An id with no meaning to the client is still stored and can be read back, while 78, which was
  // not set, gives null.
  client->SetOption(77, u"kept");
  ASSERT_EQ(client->Init(kModelFolder), 1u);
  EXPECT_EQ(std::u16string(client->GetOption(77)), u"kept");
  EXPECT_EQ(client->GetOption(78), nullptr);

  CommConfigBlock block{};
  ASSERT_TRUE(Control<Skycomm2StandinVyxConfigFunction>(kSkycomm2StandinVyxConfig)(&block));
  EXPECT_EQ(block.size, 1144u);
  EXPECT_EQ(std::u16string(block.product), u"prod");
  EXPECT_EQ(std::u16string(block.combo), u"nimbus_sweep");
  EXPECT_EQ(std::u16string(block.confUrl1), u"http://one/");
  EXPECT_FALSE(std::u16string(block.confUrl2).empty());
  EXPECT_EQ(block.constant1124, 2u);
  EXPECT_EQ(block.constant1128, 3u);
  EXPECT_EQ(block.constant1132, 2u);
  EXPECT_EQ(block.timeoutMs, 4321u);
  // The switch text "7" arrives as 1: the block carries on or off, not the number.
  EXPECT_EQ(block.switchOn, 1u);

  // Set after Init on purpose: the new id must still reach the request of the next query.
  client->SetOption(kVyxOptionMachineId, u"OTHER-ID");
  Batch batch;
  WriteVerdicts(batch, "10 0 x y", "10 0 x y");
  ASSERT_TRUE(client->Query(batch.records, 3, nullptr, TRUE));
  const std::string request = Requests().at(0);
  EXPECT_NE(request.find("mid=OTHER-ID\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("appext=\r\n"), std::string::npos);
  EXPECT_NE(request.find("\nC:\\apps\\one.exe\n17\n1\n"), std::string::npos) << "a library number 0 is sent as 1";
  char16_t url[64] = {};
  Control<Skycomm2StandinVyxQueryUrlFunction>(kSkycomm2StandinVyxQueryUrl)(url, 64);
  EXPECT_EQ(std::u16string(url), u"http://query/");
}

TEST_F(ModelQueryClientTest, FailuresAndTheirLastErrors) {
  IVyxScan2* client = NewClient();
  Batch batch;
  // No Init yet, so the query fails before there is a communication client to use.
  EXPECT_FALSE(client->Query(batch.records, 3, nullptr, TRUE));
  EXPECT_EQ(LastError(client), kVyxErrorNoClient);

  // A failed Init must leave the client reusable, which the successful Init on the same object
  // shows.
  EXPECT_EQ(client->Init(u"C:\\nowhere"), 0u);
  EXPECT_FALSE(client->IsReady()) << "a failed initialisation is rolled back";
  EXPECT_EQ(client->Init(kModelFolder), 1u);
  EXPECT_TRUE(client->IsReady());

  const struct {
    const char* name;
    std::string reply;
    LONG error;
  } cases[] = {
      {"errno 3", "errno=3\r\n", kVyxErrorAnswer},
      {"an empty line", "errno=0\r\n\r\n", kVyxErrorAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This file supplies the service's whole reply, in place of answers looked up by digest.
    WriteHostFile("drive_c/skycomm2_vyx_reply.txt", c.reply);
    // A new batch for each case, so the null text checked below cannot be a leftover or hide one.
    Batch again;
    EXPECT_FALSE(client->Query(again.records, 3, nullptr, TRUE));
    EXPECT_EQ(LastError(client), c.error);
    EXPECT_EQ(again.records[0].firstText, nullptr);
  }
  // Makes the sending itself fail, which has to be reported with a different error from a bad
  // reply.
  winsim::test::SetMachineSetting("skycomm2", "vyxsend", "0");
  Batch unsent;
  EXPECT_FALSE(client->Query(unsent.records, 3, nullptr, TRUE));
  EXPECT_EQ(LastError(client), kVyxErrorSend);
}

// A scanned file's name carrying a line end and a whole forged sample: the service still reads
// one sample, the real one, and answers it; the forged digest is never read as a sample.
TEST_F(ModelQueryClientTest, AHostileNameCannotForgeASampleForTheService) {
  const std::string forgedMd5(32, 'e');
  // After the real name come a line end, a sample header and a full run of fields, so the text
  // would read as a second sample if it were written into the request unchanged.
  const std::u16string path = u"C:\\apps\\one.exe\r\nsample_1=" + std::u16string(32, u'e') +
                              u"\nC:\\x\n1\n5\n\n\n9\n\n\n\n\n\r";
  BYTE digest[16] = {}, features[3] = {'f', 'e', 'a'};
  VyxSampleRecord record{};
  record.recordSize = sizeof record;
  // The record brings its own features and digest, so the query does not need to read a file under
  // this odd name.
  record.sources = kVyxSourceFeatures | kVyxSourceDigest;
  record.size = 17;
  record.digest = digest;
  record.digestLength = sizeof digest;
  record.features = features;
  record.featureLength = sizeof features;
  record.path = path.c_str();
  std::memset(record.md5, 0x10, 16);
  std::memset(record.sha1, 0x20, 20);
  // The forged digest gets a verdict too, so there would be an answer for it if it were taken for
  // a sample.
  WriteHostFile("drive_c/skycomm2_vyx.txt", Hex(record.md5, 16) + " 70 5 real x\n" + forgedMd5 + " 99 1 forged x\n");
  IVyxScan2* client = NewClient();
  ASSERT_EQ(client->Init(kModelFolder), 1u);
  EXPECT_TRUE(client->Query(&record, 1, u"ext1", TRUE)) << LastError(client);

  const std::vector<std::string> requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  const skycomm2::VyxRequestView request = skycomm2::ReadVyxRequest(requests[0]);
  EXPECT_EQ(request.malformed, 0u);
  ASSERT_EQ(request.samples.size(), 1u);
  EXPECT_EQ(request.samples[0][0], Hex(record.md5, 16));
  EXPECT_EQ(request.samples[0][1], "C:\\apps\\one.exe??sample_1=" + forgedMd5 + "?C:\\x?1?5???9??????");
  EXPECT_EQ(request.samples[0][2], "17");
  EXPECT_EQ(request.samples[0][9], Hex(record.sha1, 20));
  EXPECT_EQ(record.level, 70);
  EXPECT_EQ(record.value, 5);
  ASSERT_NE(record.firstText, nullptr);
  EXPECT_EQ(std::u16string(record.firstText), u"real");
  // This record is not part of a Batch, so its texts are freed by hand.
  SysFreeString(record.firstText);
  SysFreeString(record.secondText);
  SysFreeString(record.thirdText);
}

TEST_F(ModelQueryClientTest, ARefusedConfigurationLeavesNoClient) {
  winsim::test::SetMachineSetting("skycomm2", "vyxconfigure", "0");
  IVyxScan2* client = NewClient();
  EXPECT_EQ(client->Init(kModelFolder), 0u);
  EXPECT_EQ(LastError(client), kVyxErrorConfigure);
  EXPECT_FALSE(client->IsReady());
  // The communication client made during the failed Init must be gone as well, not merely unused.
  EXPECT_EQ(Control<Skycomm2StandinVyxLiveClientsFunction>(kSkycomm2StandinVyxLiveClients)(), 0u);
}

TEST_F(ModelQueryClientTest, TheServerConfigurationArrivesFromTheLibrarysThread) {
  // The lines vary in shape: one pair, one line without an equals sign and one with two. The
  // values are not read back here; the test follows the cancel and the shutdown.
  WriteHostFile("drive_c/skycomm2_vyx_config.txt", "a=1\nplain\nk=v=w\n");
  IVyxScan2* client = NewClient();
  ASSERT_EQ(client->Init(kModelFolder), 1u);
  client->Cancel();
  EXPECT_EQ(Control<Skycomm2StandinVyxCancelsFunction>(kSkycomm2StandinVyxCancels)(), 1u);
  client->Release();  // waits for the pushing thread
  // The client has just been released; leaving it in the list would make TearDown release it a
  // second time.
  made_.clear();
  EXPECT_EQ(Control<Skycomm2StandinVyxLiveClientsFunction>(kSkycomm2StandinVyxLiveClients)(), 0u);
}

}  // namespace
}  // namespace pellan3::testing
