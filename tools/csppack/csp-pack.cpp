// csp-pack: writes the engine configuration package.
//   csp-pack [--key PEM] <engcfg.xml> <bytecode.dat> <output>
// The key defaults to the build's package key.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "csppack/CspPackage.h"

namespace {

using pellan3::csppack::Bytes;

// Exit code 2 marks a wrong command line; failures to read, sign or write return 1.
int Usage() {
  std::fprintf(stderr, "usage: csp-pack [--key PEM] <engcfg.xml> <bytecode.dat> <output>\n");
  return 2;
}

bool ReadFile(const std::string& path, Bytes* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Reaching the end of the file is the normal way out, so only a real read error, shown by bad(),
  // counts as failure.
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  std::string keyPath;
  int at = 1;
  // The option is recognised only as the first argument; anywhere else it counts as a file name.
  if (at < argc && std::string(argv[at]) == "--key") {
    if (at + 1 >= argc) return Usage();
    keyPath = argv[at + 1];
    at += 2;
  }
  // Exactly three words must remain: with a key argc is 6 and at is 3, without one they are 4 and
  // 1.
  if (argc - at != 3) return Usage();
  Bytes xml;
  Bytes bytecode;
  for (int i = 0; i < 2; ++i) {
    if (!ReadFile(argv[at + i], i == 0 ? &xml : &bytecode)) {
      std::fprintf(stderr, "csp-pack: cannot read %s\n", argv[at + i]);
      return 1;
    }
  }
  std::string error;
  auto key = keyPath.empty() ? pellan3::pkgsign::LoadBuildPackageKey(&error)
                             : pellan3::modsign::SigningKey::LoadPem(keyPath, &error);
  if (!key) {
    std::fprintf(stderr, "csp-pack: %s\n", error.c_str());
    return 1;
  }
  // The package is built completely in memory before the output is opened, so a bad key or a
  // failed build does not truncate an existing file.
  Bytes image;
  if (!pellan3::csppack::BuildEngineConfigPackage(xml, bytecode, *key, &image, &error)) {
    std::fprintf(stderr, "csp-pack: %s\n", error.c_str());
    return 1;
  }
  const std::string output = argv[at + 2];
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  if (!out) {
    std::fprintf(stderr, "csp-pack: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
