// The model request as the service reads it: lines end with "\r\n"; a line's first "=" parts its
// key from its value (later "=" belong to the value, as field 8's Base64 padding needs); a line
// whose key starts with "sample_" is a sample, and its value is eleven fields each ended by "\n".
// A sample line of any other shape is counted as malformed and not answered. Bytes after the last
// "\r\n" are not a line. Header-only: the stand-in answers from it and tests check requests by it.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skycomm2 {

inline constexpr std::size_t kVyxSampleFields = 11;

struct VyxRequestView {
  std::vector<std::pair<std::string, std::string>> header;  // "key=value" lines before the samples
  std::vector<std::array<std::string, kVyxSampleFields>> samples;
  std::size_t malformed = 0;  // lines the service would refuse
};

inline VyxRequestView ReadVyxRequest(std::string_view request) {
  VyxRequestView view;
  std::size_t at = 0;
  for (std::size_t end; (end = request.find("\r\n", at)) != std::string_view::npos; at = end + 2) {
    const std::string_view line = request.substr(at, end - at);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      ++view.malformed;
      continue;
    }
    const std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
    if (key.rfind("sample_", 0) != 0) {
      view.header.emplace_back(key, value);
      continue;
    }
    std::array<std::string, kVyxSampleFields> fields;
    std::size_t field = 0, from = 0;
    for (std::size_t stop; field < kVyxSampleFields && (stop = value.find('\n', from)) != std::string_view::npos;
         from = stop + 1)
      fields[field++] = value.substr(from, stop - from);
    if (field == kVyxSampleFields && from == value.size())
      view.samples.push_back(std::move(fields));
    else
      ++view.malformed;
  }
  return view;
}

}  // namespace skycomm2
