// settings-pack: writes an engine settings file from XML text (UTF-8).
//   settings-pack [--dns] [--compress] <input.xml> <output.dat>
// --dns writes the name-server list "dsns.dat" (its own key); --compress writes kind 2.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SettingsPack.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: settings-pack [--dns] [--compress] <input.xml> <output.dat>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  pellan3::settingspack::SettingsPackOptions options;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dns") {
      options.kind = pellan3::settingspack::SettingsFileKind::kNameServer;
    } else if (arg == "--compress") {
      options.compressed = true;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "settings-pack: unknown option %s\n", arg.c_str());
      return Usage();
    } else {
      files.push_back(arg);
    }
  }
  if (files.size() != 2) return Usage();
  std::ifstream in(files[0], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "settings-pack: cannot read %s\n", files[0].c_str());
    return 1;
  }
  const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string error;
  if (!pellan3::settingspack::WriteSettingsFile(files[1], xml, options, &error)) {
    std::fprintf(stderr, "settings-pack: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
