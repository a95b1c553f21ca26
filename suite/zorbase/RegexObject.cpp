// The regular-expression object over std::regex (ECMAScript grammar), matching UTF-8 bytes.
// One object serves one thread at a time.
#include <optional>
#include <regex>
#include <string>

#include "StandinObjects.h"
#include "pellan3/BaseLibraryObjects.h"

namespace zorbase {
namespace {

using namespace pellan3;

class RegexObject final : public Object<IBaseRegex> {
 public:
  RegexObject() : Object<IBaseRegex>(IID_BaseRegex) {}

  // Answers 0 on success and 1 on failure. The earlier expression is dropped first, so after a
  // failed compile Match answers -2. The error texts are literals that the caller must not free.
  int Compile(const char* pattern, DWORD options, const char** errorText, int* errorOffset, const void*) override {
    CountCall("RegexCompile");
    compiled_.reset();
    if (errorOffset != nullptr) *errorOffset = 0;
    if (pattern == nullptr) {
      if (errorText != nullptr) *errorText = "no pattern";
      return 1;
    }
    auto flags = std::regex::ECMAScript;
    if ((options & kRegexCaseless) != 0) flags |= std::regex::icase;
    if ((options & kRegexMultiline) != 0) flags |= std::regex::multiline;
    try {
      compiled_.emplace(pattern, flags);
    } catch (const std::regex_error&) {
      if (errorText != nullptr) *errorText = "bad pattern";
      return 1;
    }
    return 0;
  }

  // Answers the number of pairs (the whole match and each group), -1 for no match, -2 for bad
  // arguments or no compiled pattern. Offsets count from `subject`: "a(b)" on "xxab" with start 1
  // matches at 1 in "xab", so the vector gets 2, 4, 3, 4 and the answer is 2.
  int Match(const char* subject, int length, int start, DWORD, int* vector, int vectorCount, const void*) override {
    CountCall("RegexMatch");
    if (!compiled_ || subject == nullptr || length < 0 || start < 0 || start > length) return -2;
    std::cmatch match;
    if (!std::regex_search(subject + start, subject + length, match, *compiled_)) return -1;
    const int pairs = static_cast<int>(match.size());
    // vectorCount counts integers, and only whole pairs are written: 3 leaves room for one pair.
    // The return value still counts them all. A group that took no part gets -1, -1.
    for (int i = 0; vector != nullptr && i < pairs && 2 * i + 1 < vectorCount; ++i) {
      const bool matched = match[i].matched;
      vector[2 * i] = matched ? static_cast<int>(match.position(i)) + start : -1;
      vector[2 * i + 1] = matched ? vector[2 * i] + static_cast<int>(match.length(i)) : -1;
    }
    return pairs;
  }

 private:
  std::optional<std::regex> compiled_;
};

}  // namespace

IUnknown* NewRegex() { return new RegexObject; }

}  // namespace zorbase
