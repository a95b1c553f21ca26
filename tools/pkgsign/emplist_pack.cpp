// emplist-pack: writes the local emp list "libemp.dat" from a text file of lines
// "<32 hex digits of MD5> <40 hex digits of SHA-1>", signed with the build's package key.
//   emplist-pack <pairs.txt> <output>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "pkgsign/EmpListWriter.h"

namespace {

// Reads a text list of hash pairs, decodes each digest from hexadecimal into a fixed-size array,
// and writes the list as one signed package. The whole image is built in memory before the output
// is opened, so a malformed line, an unavailable key or a failed build leaves an existing output
// untouched. Exit code 2 means a wrong argument count, 1 any later failure.
template <std::size_t N>
bool ReadHex(const std::string& text, std::array<std::uint8_t, N>* out) {
  // The exact length keeps every two-character read below inside the text; with N = 2, "0aff"
  // gives 0x0a, then 0xff.
  if (text.size() != 2 * N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    unsigned value = 0;
    if (std::sscanf(text.c_str() + 2 * i, "%2x", &value) != 1) return false;
    (*out)[i] = static_cast<std::uint8_t>(value);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: emplist-pack <pairs.txt> <output>\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "emplist-pack: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<pellan3::pkgsign::EmpListPair> pairs;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counted before blank lines are skipped, so the reported number matches the line in the file.
    ++number;
    std::istringstream fields(line);
    std::string md5, sha1;
    if (!(fields >> md5)) continue;
    pellan3::pkgsign::EmpListPair pair;
    if (!(fields >> sha1) || !ReadHex(md5, &pair.md5) || !ReadHex(sha1, &pair.sha1)) {
      std::fprintf(stderr, "emplist-pack: line %d is not \"md5 sha1\" in hexadecimal\n", number);
      return 1;
    }
    pairs.push_back(pair);
  }
  std::string error;
  auto key = pellan3::pkgsign::LoadBuildPackageKey(&error);
  pellan3::pkgsign::Bytes image;
  // The null test comes first, so the key is dereferenced only when loaded; whichever step fails
  // has filled the error text.
  if (!key || !pellan3::pkgsign::BuildEmpListPackage(pairs, *key, &image, &error)) {
    std::fprintf(stderr, "emplist-pack: %s\n", error.c_str());
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  if (!out) {
    std::fprintf(stderr, "emplist-pack: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
