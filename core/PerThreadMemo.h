// What a thread made last from a few texts that come back again and again (the constant names
// and lists of a dispatch script, asked for with every item): each thread keeps its last few
// results, each with the code page it was made in, and makes a result again only for a text or a
// code page it does not hold. The owner declares one memo per kind of result, thread_local.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "winsim/types.h"

namespace pellan3 {

template <class Char, class Result, std::size_t kSize = 4>
class PerThreadMemo {
 public:
  // The result for `text` in code page `page`: the kept one, or make(text) kept in place of the
  // oldest.
  template <class Make>
  const Result& Get(std::basic_string_view<Char> text, UINT page, Make make) {
    for (const Entry& entry : entries_) {
      if (entry.used && entry.page == page && entry.text == text) return entry.result;
    }
    Entry& entry = entries_[oldest_];
    oldest_ = (oldest_ + 1) % kSize;
    entry.used = false;  // until it is complete (make may throw)
    entry.result = make(text);
    entry.text.assign(text);
    entry.page = page;
    entry.used = true;
    return entry.result;
  }

 private:
  struct Entry {
    bool used = false;
    UINT page = 0;
    std::basic_string<Char> text;
    Result result{};
  };
  std::array<Entry, kSize> entries_;
  std::size_t oldest_ = 0;
};

}  // namespace pellan3
