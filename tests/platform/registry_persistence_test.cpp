// The registry file: changes shared with a second process, concurrent writers, damage, seeding.
#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/registry_support.h"
#include "support/machine_fixture.h"
#include "winsim/machine.h"
#include "winsim/regctl.h"
#include "winsim/testctl.h"
#include "winsim/utf.h"

namespace {

using namespace registry_test;

// Tests that the registry lives in one file in the machine's root, shared by threads and by
// separate processes. A peer program is started on the same root, and its printed output and exit
// code come back as a PeerResult to be compared with what the API answers here. Start and Finish
// are a pair: each pipe from Start has to go to Finish once, which drains it and waits for the
// process. Other tests read or replace the file directly, or move registry content in and out as
// text.
struct PeerResult {
  // Stays -1 unless the peer exits normally, so a crash can't pass for exit code 0.
  int status = -1;
  std::string output;
};

class RegistryPersistence : public pellan3::testing::MachineTest {
 protected:
  // Starts the peer program on this machine; Finish waits for it.
  FILE* Start(const std::string& arguments) const {
    // The command goes through a shell. Single quotes keep the root in one piece, and the tests
    // quote key paths the same way so that their backslashes survive. The root itself must not
    // contain a single quote.
    const std::string command = std::string(PELLAN3_REGISTRY_PEER) + " '" + root_ + "' " + arguments;
    return popen(command.c_str(), "r");
  }
  static PeerResult Finish(FILE* pipe) {
    PeerResult result;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) result.output += buffer;
    // The output is read to its end before this call, which then waits for the process. Closing
    // earlier could cut the peer off while it is still printing.
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }
  // Blocks until the peer is done, so its changes are complete when the next line runs. Use Start
  // and Finish apart when both sides should work at once.
  PeerResult Peer(const std::string& arguments) const { return Finish(Start(arguments)); }
};

TEST_F(RegistryPersistence, ChangesAreSeenByAnotherProcessBothWays) {
  const DWORD ours = 5;
  // Creates the missing key and sets the value in one call, leaving no handle open here.
  ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, u"Software\\Peer", u"ours", REG_DWORD, &ours, 4), ERROR_SUCCESS);
  PeerResult read = Peer("get 'Software\\Peer' ours");
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.output, "5\n");

  // A handle opened before the other process wrote sees its value.
  Key key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Peer", 0, KEY_READ, key.put()), ERROR_SUCCESS);
  ASSERT_EQ(Peer("set 'Software\\Peer' theirs 9").status, 0);
  // The handle predates the peer's write, so this fails if reads are served from a copy that isn't
  // refreshed.
  EXPECT_EQ(ReadDword(key.get(), u"theirs"), 9u);
  // Creation order holds across processes: ours was written first, theirs second.
  EXPECT_EQ(ValueNames(key.get()), (std::vector<std::u16string>{u"ours", u"theirs"}));

  // The other process deletes the key: our handle now belongs to a deleted key.
  ASSERT_EQ(Peer("delete 'Software\\Peer'").status, 0);
  DWORD size = 4;
  EXPECT_EQ(RegQueryValueExW(key.get(), u"ours", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  // Code 2 is ERROR_FILE_NOT_FOUND. The peer looks the path up anew and finds nothing, whereas the
  // old handle here reports a deleted key.
  EXPECT_EQ(Peer("get 'Software\\Peer' ours").output, "error 2\n");
}

TEST_F(RegistryPersistence, ConcurrentWritersLoseNothing) {
  constexpr int kCount = 150;
  // Only started, not waited for, so that the peer fills the key while the loop below writes to
  // it. The two sides use different name prefixes and never replace each other's values.
  FILE* peer = Start("fill 'Software\\Busy' theirs" + std::string(" ") + std::to_string(kCount));
  ASSERT_NE(peer, nullptr);
  for (int i = 0; i < kCount; ++i) {
    const DWORD v = static_cast<DWORD>(i);
    const std::u16string name = u"ours" + winsim::Utf8ToUtf16(std::to_string(i));
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, u"Software\\Busy", name.c_str(), REG_DWORD, &v, 4), ERROR_SUCCESS);
  }
  // Has to come before counting, since the peer may still be writing when our loop ends.
  ASSERT_EQ(Finish(peer).status, 0);
  Key key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Busy", 0, KEY_READ, key.put()), ERROR_SUCCESS);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                             nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  // 2 * 150 = 300 values. If one side saved over a change it had not seen, the count would fall
  // short.
  EXPECT_EQ(values, 2u * kCount);
  // 149 is the last index, kCount - 1. These names must change along with kCount.
  EXPECT_EQ(ReadDword(key.get(), u"theirs149"), 149u);
  EXPECT_EQ(ReadDword(key.get(), u"ours149"), 149u);
}

TEST_F(RegistryPersistence, ThreadsOfOneProcessShareTheRegistry) {
  constexpr int kThreads = 4, kEach = 40;
  Key key(CreateKey(HKEY_CURRENT_USER, u"Software\\Threads"));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it. The rest is captured by reference, which
    // holds because all threads are joined before key and the constants go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::u16string name = winsim::Utf8ToUtf16("t" + std::to_string(t) + "_" + std::to_string(i));
        EXPECT_EQ(SetDword(key.get(), name.c_str(), static_cast<DWORD>(i)), ERROR_SUCCESS);
        DWORD value = 0, size = sizeof value;
        // No other thread uses this name, so the value read must be the one just written, whatever
        // the others do in between.
        EXPECT_EQ(RegQueryValueExW(key.get(), name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(value, static_cast<DWORD>(i));
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 40 names make 160 values.
  EXPECT_EQ(ValueNames(key.get()).size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(RegistryPersistence, TheRegistryIsOneVersionedFileInTheMachineRoot) {
  Key(CreateKey(HKEY_CURRENT_USER, u"Software\\Saved"));
  std::ifstream in(HostPath("registry.dat"));
  std::string first;
  std::getline(in, first);
  // rfind with position 0 is a "starts with" test. The generation that follows varies, so it is
  // left out of the comparison.
  EXPECT_EQ(first.rfind("pellan3-registry 1 generation ", 0), 0u) << first;
  std::stringstream rest;
  rest << in.rdbuf();
  EXPECT_NE(rest.str().find(":Saved"), std::string::npos);
}

TEST_F(RegistryPersistence, ADamagedFileIsReportedNotOverwritten) {
  Key(CreateKey(HKEY_CURRENT_USER, u"Software\\Before"));
  // The header keeps the form that the versioned-file test expects; the damage is in the record
  // below it.
  WriteHostFile("registry.dat", "pellan3-registry 1 generation 00000000000000ff\nkey 5 99 0 :Orphan\n");
  Key key;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, key.put()), ERROR_BADDB);
  // The writing call matters most: had it started from an empty registry and saved, the damaged
  // content would be lost. The file is read back below to show that it is still there.
  EXPECT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, u"Software\\After", key.put()), ERROR_BADDB);
  std::ifstream in(HostPath("registry.dat"));
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Orphan"), std::string::npos);
}

TEST_F(RegistryPersistence, SelectingAnotherMachineInvalidatesOpenHandles) {
  Key key(CreateKey(HKEY_CURRENT_USER, u"Software\\First"));
  pellan3::testing::TempDir other;
  // The new machine is also the selected one from here on, as the next two checks show.
  ASSERT_TRUE(winsim::test::CreateMachine(other.path()));
  // The handle belongs to the first machine. It is refused, so the write can't end up in the
  // second.
  EXPECT_EQ(SetDword(key.get(), u"x", 1), ERROR_KEY_DELETED);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\First"));
  // Switches back to the fixture's own machine. First is still there, so only the handle was lost,
  // not the key.
  ASSERT_TRUE(winsim::UseMachine(root_));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Software\\First"));
}

TEST_F(RegistryPersistence, ImportSeedsEveryTypeAndExportReadsItBack) {
  const std::string text =
      "; seeded by the test\n"
      "[HKLM\\Software\\ZorSafe\\ZorScan]\n"
      "@=\"default\"\n"
      "\"netCheck\"=dword:0000002a\n"
      "\"Big\"=qword:0000000100000002\n"
      "\"Blob\"=hex:01,02,ff\n"
      "\"Raw\"=hex(7):61,00,00,00,00,00\n"
      "\"Open\"=hex(1):61,00\n"
      "\"List\"=multi:\"a\",\"b c\"\n"
      "\"Path\"=expand:\"%SystemRoot%\\\\x\"\n"
      "\"Quote\"=\"say \\\"hi\\\"\"\n"
      "\n"
      "[HKCU\\Software\\ZorSafe]\n"
      "\"EnableUE\"=dword:00000001\n";
  std::string error;
  ASSERT_TRUE(winsim::test::ImportRegistry(text, &error)) << error;

  // No view applies to seeding: the key is where the text says.
  Key scan;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\ZorSafe\\ZorScan", 0, KEY_READ | KEY_WOW64_64KEY, scan.put()),
            ERROR_SUCCESS);
  // The text gives dword digits in hexadecimal: 0x2a = 2 * 16 + 10 = 42.
  EXPECT_EQ(ReadDword(scan.get(), u"netCheck"), 42u);
  DWORD type = 0;
  // The length 7 is given because the text contains zeros: a, 0, b, space, c, 0, 0. The last two
  // end the last string and the list, so TextBytes must not add another terminator.
  EXPECT_EQ(ReadBytes(scan.get(), u"List", &type), TextBytes(std::u16string(u"a\0b c\0\0", 7), false));
  EXPECT_EQ(type, REG_MULTI_SZ);
  EXPECT_EQ(ReadBytes(scan.get(), u"Path", &type), TextBytes(u"%SystemRoot%\\x"));
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_EQ(ReadBytes(scan.get(), u"Quote"), TextBytes(u"say \"hi\""));
  // Stored as two bytes without a terminator, and read back just so: nothing is added on the way.
  EXPECT_EQ(ReadBytes(scan.get(), u"Open"), TextBytes(u"a", false));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Software\\ZorSafe"));

  const std::string exported = winsim::test::ExportRegistry("HKLM\\Software\\ZorSafe\\ZorScan");
  // Values come back in the order of the text, each in its plainest exact form. Raw was given as
  // bytes, but they form a proper list, so it turns into multi:"a". Open stays hex(1), since a
  // quoted string would imply the terminator it lacks.
  EXPECT_EQ(exported,
            "[HKLM\\Software\\ZorSafe\\ZorScan]\n"
            "@=\"default\"\n"
            "\"netCheck\"=dword:0000002a\n"
            "\"Big\"=qword:0000000100000002\n"
            "\"Blob\"=hex:01,02,ff\n"
            "\"Raw\"=multi:\"a\"\n"
            "\"Open\"=hex(1):61,00\n"
            "\"List\"=multi:\"a\",\"b c\"\n"
            "\"Path\"=expand:\"%SystemRoot%\\\\x\"\n"
            "\"Quote\"=\"say \\\"hi\\\"\"\n"
            "\n");
  // Export then import is the identity.
  ASSERT_TRUE(winsim::test::ImportRegistry("[-HKLM\\Software\\ZorSafe]\n"));
  // An empty export shows that the "[-...]" line removed the key with its parent, so the import
  // that follows starts from nothing.
  EXPECT_EQ(winsim::test::ExportRegistry("HKLM\\Software\\ZorSafe\\ZorScan"), "");
  ASSERT_TRUE(winsim::test::ImportRegistry(exported));
  EXPECT_EQ(winsim::test::ExportRegistry("HKLM\\Software\\ZorSafe\\ZorScan"), exported);
}

TEST_F(RegistryPersistence, ImportNamesTheLineItCannotRead) {
  std::string error;
  // Lines count from 1: the key, the good value, then the bad one, because xyz is not hexadecimal.
  EXPECT_FALSE(winsim::test::ImportRegistry("[HKCU\\Software\\A]\n\"ok\"=dword:1\n\"bad\"=dword:xyz\n", &error));
  EXPECT_EQ(error, "cannot read line 3");
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Software\\A")) << "lines before the bad one stay applied";
  // A value line needs a key line before it, and below, a key line needs a root name that is
  // known.
  EXPECT_FALSE(winsim::test::ImportRegistry("\"orphan\"=dword:1\n", &error));
  EXPECT_FALSE(winsim::test::ImportRegistry("[HKXX\\Software]\n", &error));
}

}  // namespace
