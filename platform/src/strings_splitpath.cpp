// _wsplitpath_s of the C runtime: a path cut into drive, folder, name and extension.
#include <cerrno>
#include <string_view>

#include "winsim/strings.h"

namespace {

// Cuts a path into four views of the caller's string and copies them out only after the arguments
// and all four sizes have passed. Both arrays hold the parts in the same order, so one index pairs
// a text with its buffer. A failure empties the buffers given and returns the code also stored in
// errno.
struct Part {
  char16_t* out;
  std::size_t size;
};

void EmptyAll(const Part (&parts)[4]) {
  for (const Part& p : parts)
    if (p.out != nullptr && p.size > 0) p.out[0] = 0;
}

// Strictly less, to leave room for the terminator: "C:" needs a size of 3.
bool Fits(const Part& p, std::u16string_view text) { return p.out == nullptr || text.size() < p.size; }

void Store(const Part& p, std::u16string_view text) {
  if (p.out == nullptr) return;
  text.copy(p.out, text.size());
  p.out[text.size()] = 0;
}

}  // namespace

errno_t _wsplitpath_s(const char16_t* path, char16_t* drive, std::size_t driveSize, char16_t* dir,
                      std::size_t dirSize, char16_t* fname, std::size_t fnameSize, char16_t* ext,
                      std::size_t extSize) {
  const Part parts[4] = {{drive, driveSize}, {dir, dirSize}, {fname, fnameSize}, {ext, extSize}};
  bool bad = path == nullptr;
  // Null with size 0 skips a part; one without the other is an error.
  for (const Part& p : parts)
    if ((p.out == nullptr) != (p.size == 0)) bad = true;
  if (bad) {
    EmptyAll(parts);
    errno = EINVAL;
    return EINVAL;
  }
  std::u16string_view rest(path);
  std::u16string_view driveText;
  if (rest.size() >= 2 && rest[1] == u':') {
    driveText = rest.substr(0, 2);
    rest.remove_prefix(2);
  }
  // The folder keeps its last separator: \dir\a.tar.gz gives \dir\, a.tar and .gz.
  const std::size_t slash = rest.find_last_of(u"\\/");
  const std::u16string_view dirText = slash == std::u16string_view::npos ? std::u16string_view() : rest.substr(0, slash + 1);
  const std::u16string_view leaf = rest.substr(dirText.size());
  // Searching only the leaf keeps a dot in a folder name from starting an extension.
  const std::size_t dot = leaf.rfind(u'.');
  const std::u16string_view nameText = dot == std::u16string_view::npos ? leaf : leaf.substr(0, dot);
  const std::u16string_view extText = dot == std::u16string_view::npos ? std::u16string_view() : leaf.substr(dot);
  const std::u16string_view texts[4] = {driveText, dirText, nameText, extText};
  for (int i = 0; i < 4; ++i)
    if (!Fits(parts[i], texts[i])) {
      EmptyAll(parts);
      errno = ERANGE;
      return ERANGE;
    }
  for (int i = 0; i < 4; ++i) Store(parts[i], texts[i]);
  return 0;
}
