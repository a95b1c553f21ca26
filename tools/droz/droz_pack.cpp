// droz-pack: writes an encoded data file from an input file.
//   droz-pack [--kind N] [--key 0xNN] [--header-key 0xNN] [--decoded-length N] <input> <output>
// Kinds 2 and 3 expect input that is already compressed in the base library's format and need
// --decoded-length.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CommandLineNumber.h"
#include "DataFileWriter.h"

namespace {

using pellan3::tools::ParseNumber;

// Gives exit code 2, which main passes on for a bad command line; failures to read, compress or
// write give 1.
int Usage() {
  std::fprintf(stderr,
               "usage: droz-pack [--kind N] [--key 0xNN] [--header-key 0xNN] [--decoded-length N] "
               "<input> <output>\n"
               "kinds 2 and 3 compress the input unless --decoded-length says it is compressed\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  pellan3::droz::DataFileOptions options;
  bool decodedLengthGiven = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    unsigned long long value = 0;
    if (arg == "--kind" || arg == "--key" || arg == "--header-key" || arg == "--decoded-length") {
      // The limit keeps the casts below from losing bits: 8 bits for the two keys, 32 for the
      // rest, so 256 is too large for --key but within range for --kind.
      const unsigned long long max = (arg == "--key" || arg == "--header-key") ? 0xFF : 0xFFFFFFFF;
      if (i + 1 >= argc || !ParseNumber(argv[i + 1], max, &value)) {
        std::fprintf(stderr, "droz-pack: bad value for %s\n", arg.c_str());
        return Usage();
      }
      // Steps over the value just parsed, which the next round would otherwise take for an option
      // or a file name.
      ++i;
      if (arg == "--kind") options.encodingKind = static_cast<std::uint32_t>(value);
      if (arg == "--key") options.key = static_cast<std::uint8_t>(value);
      if (arg == "--header-key") options.headerKey = static_cast<int>(value);
      if (arg == "--decoded-length") {
        options.decodedLength = static_cast<std::uint32_t>(value);
        // A separate flag is needed because the number alone cannot tell: --decoded-length 0 also
        // counts as given and turns compression off.
        decodedLengthGiven = true;
      }
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      std::fprintf(stderr, "droz-pack: unknown option %s\n", arg.c_str());
      return Usage();
    } else {
      // A lone "-" ends up here too and is opened as a file of that name, not as standard input.
      files.push_back(arg);
    }
  }
  if (files.size() != 2) return Usage();
  // Kinds 2 and 3 compress the input themselves unless a decoded length says it is compressed.
  const bool compress = (options.encodingKind == 2 || options.encodingKind == 3) && !decodedLengthGiven;

  std::ifstream in(files[0], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "droz-pack: cannot read %s\n", files[0].c_str());
    return 1;
  }
  // The extra parentheses keep this from being parsed as a function declaration; stream-buffer
  // iterators copy the bytes unchanged, whitespace included.
  const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  std::string error;
  std::vector<std::uint8_t> payload = data;
  if (compress) {
    if (!pellan3::droz::CompressForKind(options.encodingKind, data, &payload)) {
      std::fprintf(stderr, "droz-pack: cannot compress %s\n", files[0].c_str());
      return 1;
    }
    // Records the size of the input, not of the payload: 1,000 bytes that compress to 300 are
    // noted as 1,000.
    options.decodedLength = static_cast<std::uint32_t>(data.size());
  }
  if (!pellan3::droz::WriteDataFile(files[1], payload, options, &error)) {
    std::fprintf(stderr, "droz-pack: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
