// Writer of the engine's settings files: XML text (UTF-8) becomes UTF-16LE bytes, encoded as a
// data file with the key of the settings files ("dscon.dat", "dsconz.dat") or of the name-server
// list ("dsns.dat"), plain (kind 1) or compressed (kind 2). Pure functions over caller-owned
// values: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellan3::settingspack {

enum class SettingsFileKind {
  kSettings,    // "dscon.dat" / "dsconz.dat"
  kNameServer,  // "dsns.dat"
};

struct SettingsPackOptions {
  SettingsFileKind kind = SettingsFileKind::kSettings;
  bool compressed = false;  // kind 2 (zlib) instead of kind 1
};

// The UTF-16LE bytes of UTF-8 text, without byte-order mark or terminator.
std::vector<std::uint8_t> Utf16LeBytes(std::string_view utf8);

// The complete encoded file image of the XML text; empty when compression fails.
std::vector<std::uint8_t> BuildSettingsFile(std::string_view xmlUtf8, const SettingsPackOptions& options);

// Writes BuildSettingsFile's image to a host file. False with *error set when it can't be built
// or written.
bool WriteSettingsFile(const std::string& hostPath, std::string_view xmlUtf8, const SettingsPackOptions& options,
                       std::string* error);

}  // namespace pellan3::settingspack
