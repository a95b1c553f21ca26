// modsign: puts one of the maker's module-signature carriers into a PE file.
//   modsign <cert1|cert2|cert3|resource|trailer> [options] <input> <output>
// Keys default to the build's key set; --key1..--key4 name other private key PEM files.
// Options: --text4..--text7 TEXT, --value N, --expiry FILETIME, and, for broken variants,
// --wrong-checksum, --padding-byte N, --trailer-key-id N, --corrupt-digest, --sign-with-key N.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CommandLineNumber.h"
#include "modsign/ModuleSigner.h"
#include "pellan3/TestKeyPaths.h"
#include "winsim/utf.h"

namespace {

using pellan3::modsign::Bytes;
using pellan3::tools::ParseNumber;

// Returns the exit status for a bad command line, so that main can return the call directly.
// Failures after parsing exit with 1 instead.
int Usage() {
  std::fprintf(stderr,
               "usage: modsign <cert1|cert2|cert3|resource|trailer> [--key1..--key4 PEM]\n"
               "               [--text4..--text7 TEXT] [--value N] [--expiry FILETIME]\n"
               "               [--wrong-checksum] [--padding-byte N] [--trailer-key-id N]\n"
               "               [--corrupt-digest] [--sign-with-key N] <input> <output>\n");
  return 2;
}

// An empty file is not an error: it gives an empty vector and true.
bool ReadFile(const std::string& path, Bytes* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// A failed open leaves the stream in a failed state and the write then does nothing, so the one
// test at the end covers both steps.
bool WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  namespace keys = pellan3::keys;
  if (argc < 2) return Usage();
  const std::string carrier = argv[1];
  // Settled before anything else is parsed. The last branch of the dispatch below depends on it,
  // because it reads the digit at carrier[4] without a further check.
  if (carrier != "cert1" && carrier != "cert2" && carrier != "cert3" && carrier != "resource" &&
      carrier != "trailer") {
    return Usage();
  }
  // Start values that --key1 to --key4 overwrite one by one, so a command line may replace some
  // keys and keep the build's own for the rest.
  std::array<std::string, 4> keyPaths = {keys::kModuleKey1PrivatePem, keys::kModuleKey2PrivatePem,
                                         keys::kModuleKey3PrivatePem, keys::kModuleKey4PrivatePem};
  pellan3::modsign::SignOptions options;
  std::vector<std::string> files;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // The --key and --text tests match prefixes only. A misspelt --key9 therefore still consumes
    // the next argument and ends in the "bad value" branch, not in "unknown option".
    const bool takesValue = arg.rfind("--key", 0) == 0 || arg.rfind("--text", 0) == 0 ||
                            arg == "--value" || arg == "--expiry" || arg == "--padding-byte" ||
                            arg == "--trailer-key-id" || arg == "--sign-with-key";
    if (takesValue) {
      // The value is taken whatever it looks like, so a text that starts with a dash is accepted
      // here.
      if (i + 1 >= argc) return Usage();
      const char* value = argv[++i];
      // Filled by ParseNumber inside the conditions below. When it rejects a value, that condition
      // is false and the chain falls through to the final else, which reports the option by name.
      unsigned long long number = 0;
      // The exact length keeps --key12 out. The digit becomes a zero-based index: --key3 sets
      // keyPaths[2].
      if (arg.size() == 6 && arg.rfind("--key", 0) == 0 && arg[5] >= '1' && arg[5] <= '4') {
        keyPaths[static_cast<std::size_t>(arg[5] - '1')] = value;
      } else if (arg.size() == 7 && arg.rfind("--text", 0) == 0 && arg[6] >= '4' && arg[6] <= '7') {
        // Texts are numbered from 4 on the command line but stored from 0, so --text6 goes to
        // texts[2].
        options.attributes.texts[static_cast<std::size_t>(arg[6] - '4')] = winsim::Utf8ToUtf16(value);
      } else if ((arg == "--value" || arg == "--expiry") && ParseNumber(value, ~0ull, &number)) {
        (arg == "--value" ? options.attributes.value : options.attributes.expiry) = number;
      } else if (arg == "--padding-byte" && ParseNumber(value, 0xFF, &number)) {
        options.paddingByte = static_cast<std::uint8_t>(number);
      } else if (arg == "--trailer-key-id" && ParseNumber(value, 0xFFFF, &number)) {
        options.trailerKeyId = static_cast<std::uint16_t>(number);
      } else if (arg == "--sign-with-key" && ParseNumber(value, 4, &number) && number >= 1) {
        options.signWithKey = static_cast<int>(number);
      } else {
        std::fprintf(stderr, "modsign: bad value for %s\n", arg.c_str());
        return Usage();
      }
    } else if (arg == "--wrong-checksum") {
      options.wrongChecksum = true;
    } else if (arg == "--corrupt-digest") {
      options.corruptDigest = true;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "modsign: unknown option %s\n", arg.c_str());
      return Usage();
    } else {
      // File names may stand between options; their order alone tells input from output. An
      // argument that starts with a dash doesn't get here unless it was consumed as a value.
      files.push_back(arg);
    }
  }
  if (files.size() != 2) return Usage();

  // All four keys must load, whichever carrier was chosen and whatever --sign-with-key says.
  pellan3::modsign::SignerKeys signerKeys;
  std::string error;
  if (!pellan3::modsign::LoadSignerKeys(keyPaths, &signerKeys, &error)) {
    std::fprintf(stderr, "modsign: %s\n", error.c_str());
    return 1;
  }
  // The whole input is held in memory and its stream is closed before the output is opened, so
  // both names may refer to the same file. The output is not touched until the record has been
  // added successfully.
  Bytes image;
  if (!ReadFile(files[0], &image)) {
    std::fprintf(stderr, "modsign: cannot read %s\n", files[0].c_str());
    return 1;
  }
  bool ok = false;
  if (carrier == "resource") {
    ok = pellan3::modsign::AddResourceRecord(image, signerKeys, options, &error);
  } else if (carrier == "trailer") {
    ok = pellan3::modsign::AddTrailerRecord(image, signerKeys, options, &error);
  } else {
    // The digit in the name selects the record: "cert2" passes 2.
    ok = pellan3::modsign::AddCertificateRecord(image, carrier[4] - '0', signerKeys, options, &error);
  }
  if (!ok) {
    std::fprintf(stderr, "modsign: %s\n", error.c_str());
    return 1;
  }
  if (!WriteFile(files[1], image)) {
    std::fprintf(stderr, "modsign: cannot write %s\n", files[1].c_str());
    return 1;
  }
  return 0;
}
