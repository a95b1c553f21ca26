// pkgsign: writes a signed data package of a file.
//   pkgsign [--inner-name NAME] [--key PEM] <input> <output>
// The inner name defaults to the output's file name; the key to the build's package key.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "pkgsign/PackageWriter.h"
#include "winsim/utf.h"

namespace {

using pellan3::pkgsign::Bytes;

// Wraps the bytes of one file in a signed package, going from argument parsing through reading,
// key loading and building to writing. The steps run in that order and the output is opened last,
// so any earlier failure leaves an existing output as it was. Exit code 2 marks a usage error, 1 a
// failure while working.
int Usage() {
  std::fprintf(stderr, "usage: pkgsign [--inner-name NAME] [--key PEM] <input> <output>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string innerName;
  std::string keyPath;
  int at = 1;
  // Options must precede the paths, since the scan stops at the first argument without a leading
  // "--". For "--key k.pem in out", argc is 5 and the scan ends with at = 3, leaving the two
  // paths.
  for (; at < argc && std::string(argv[at]).rfind("--", 0) == 0; ++at) {
    const std::string option = argv[at];
    // Both options take a value, so this check keeps the ++at below within the arguments.
    if (at + 1 >= argc) return Usage();
    if (option == "--inner-name") {
      innerName = argv[++at];
    } else if (option == "--key") {
      keyPath = argv[++at];
    } else {
      return Usage();
    }
  }
  if (argc - at != 2) return Usage();
  const std::string input = argv[at];
  const std::string output = argv[at + 1];
  if (innerName.empty()) innerName = std::filesystem::path(output).filename().string();

  std::ifstream in(input, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "pkgsign: cannot read %s\n", input.c_str());
    return 1;
  }
  // The extra parentheses around the first iterator stop this from being parsed as a function
  // declaration.
  Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  std::string error;
  auto key = keyPath.empty() ? pellan3::pkgsign::LoadBuildPackageKey(&error)
                             : pellan3::modsign::SigningKey::LoadPem(keyPath, &error);
  if (!key) {
    std::fprintf(stderr, "pkgsign: %s\n", error.c_str());
    return 1;
  }
  pellan3::pkgsign::PackageOptions options;
  options.innerName = winsim::Utf8ToUtf16(innerName);
  Bytes image;
  if (!pellan3::pkgsign::BuildPackage(content, options, *key, &image, &error)) {
    std::fprintf(stderr, "pkgsign: %s\n", error.c_str());
    return 1;
  }
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  if (!out) {
    std::fprintf(stderr, "pkgsign: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
