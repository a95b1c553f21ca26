// fchk-pack: writes the pre-scan fix data file "fchk.dat" from a UTF-8 XML file, as narrow text
// in UTF-8 (the default) or CP936, encoded with the build's fix-data key.
//   fchk-pack [--cp936] <input.xml> <output>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "DataFileWriter.h"
#include "winsim/utf.h"

int main(int argc, char** argv) {
  unsigned codePage = 65001;
  int first = 1;
  if (argc > 1 && std::string(argv[1]) == "--cp936") {
    codePage = 936;
    first = 2;
  }
  if (argc - first != 2) {
    std::fprintf(stderr, "usage: fchk-pack [--cp936] <input.xml> <output>\n");
    return 2;
  }
  std::ifstream in(argv[first], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fchk-pack: cannot read %s\n", argv[first]);
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<std::uint8_t> image = pellan3::droz::BuildFixDataFile(winsim::Utf8ToUtf16(text), codePage);
  if (image.empty()) {
    std::fprintf(stderr, "fchk-pack: the text cannot be written in code page %u\n", codePage);
    return 1;
  }
  std::ofstream out(argv[first + 1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  if (!out) {
    std::fprintf(stderr, "fchk-pack: cannot write %s\n", argv[first + 1]);
    return 1;
  }
  return 0;
}
