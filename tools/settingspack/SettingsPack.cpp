// Writer of the engine's settings files.
#include "SettingsPack.h"

#include <fstream>

#include "DataFileWriter.h"
#include "core/DataFileKeys.h"
#include "winsim/utf.h"

namespace pellan3::settingspack {

// Turns UTF-8 settings text into UTF-16LE bytes, encodes them as a data file image and stores that
// image on the host. Each step takes the whole result of the previous one, and the file is opened
// only once the image exists.
std::vector<std::uint8_t> Utf16LeBytes(std::string_view utf8) {
  const std::u16string text = winsim::Utf8ToUtf16(utf8);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t unit : text) {
    // The low byte goes first whatever the host's byte order: U+20AC becomes AC 20. A character
    // outside the basic plane is two units, hence four bytes.
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return bytes;
}

std::vector<std::uint8_t> BuildSettingsFile(std::string_view xmlUtf8, const SettingsPackOptions& options) {
  droz::DataFileOptions file;
  file.key = options.kind == SettingsFileKind::kNameServer ? kNameServerFileKey : kSettingsFileKey;
  const std::vector<std::uint8_t> bytes = Utf16LeBytes(xmlUtf8);
  if (!options.compressed) return droz::BuildDataFile(bytes, file);
  file.encodingKind = 2;
  return droz::BuildCompressedDataFile(bytes, file);
}

bool WriteSettingsFile(const std::string& hostPath, std::string_view xmlUtf8, const SettingsPackOptions& options,
                       std::string* error) {
  const std::vector<std::uint8_t> image = BuildSettingsFile(xmlUtf8, options);
  // An empty image is the builder's only failure signal; testing it before opening keeps an
  // existing file from being truncated.
  if (image.empty()) {
    if (error != nullptr) *error = "cannot compress the settings text";
    return false;
  }
  std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  // This also catches a failed open, because writing to an unopened stream sets its error state.
  if (!out) {
    if (error != nullptr) *error = "cannot write " + hostPath;
    return false;
  }
  return true;
}

}  // namespace pellan3::settingspack
