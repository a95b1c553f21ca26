/*
 * Edits the in-memory tree of registry keys and converts it to and from a line-based text. Keys
 * are owned by their parent's subkey map, while a second index maps identifiers to raw pointers,
 * so code that adds or removes a key must update both. Serialize writes a parent before its
 * children and a key's values right after its own line; Parse depends on that order, because a key
 * line names its parent by identifier and a value line belongs to the last key read. Parse gives
 * up on the whole text at the first line it cannot accept.
 */
#include "registry_tree.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "winsim/strings.h"
#include "winsim/utf.h"

namespace winsim::internal::reg {
namespace {

constexpr std::string_view kMagic = "pellan3-registry 1 generation ";
// Sixteen hex digits hold any 64-bit generation, so the header keeps its length as the number
// grows and can be read alone.
constexpr std::size_t kGenerationDigits = 16;

// Names are kept as UTF-8 with '%XX' for bytes that would break the line format.
std::string EscapeName(std::u16string_view name) {
  static const char kHex[] = "0123456789abcdef";
  // The leading colon keeps the empty name of a default value from vanishing when the line is
  // split at spaces.
  std::string out = ":";
  for (unsigned char c : Utf16ToUtf8(name)) {
    // Spaces and line breaks would split the record, and '%' itself must be escaped to keep
    // decoding unambiguous. "My Key" becomes ":My%20Key"; UTF-8 bytes from 0x80 up pass unchanged.
    if (c <= 0x20 || c == 0x7F || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::u16string> UnescapeName(std::string_view text) {
  if (text.empty() || text[0] != ':') return std::nullopt;
  std::string bytes;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] != '%') {
      bytes += text[i];
      continue;
    }
    // Both digits must be present: ":a%20" passes with i at 2 and size 5, ":a%2" is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return Utf8ToUtf16(bytes);
}

std::string HexBytes(const std::vector<BYTE>& data) {
  static const char kHex[] = "0123456789abcdef";
  // As with names, the prefix keeps empty data visible as a field. Bytes 41 00 become "=4100".
  std::string out = "=";
  for (BYTE b : data) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::optional<std::vector<BYTE>> ParseHexBytes(std::string_view text) {
  if (text.empty() || text[0] != '=' || (text.size() - 1) % 2 != 0) return std::nullopt;
  std::vector<BYTE> out;
  out.reserve((text.size() - 1) / 2);
  for (std::size_t i = 1; i + 1 < text.size(); i += 2) {
    const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<BYTE>(hi * 16 + lo));
  }
  return out;
}

// Runs of spaces count as one separator, so no empty field is returned. The views point into
// `line` and are valid only as long as its text.
std::vector<std::string_view> SplitSpaces(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t e = i;
    while (e < line.size() && line[e] != ' ') ++e;
    if (e > i) out.push_back(line.substr(i, e - i));
    i = e;
  }
  return out;
}

std::optional<std::uint64_t> ParseNumber(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t next = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Detects overflow: a wrapped result no longer divides back to v. For 18446744073709551616 the
    // last step wraps to 0, which does not match, so the text is refused.
    if (next / 10 != v) return std::nullopt;
    v = next;
  }
  return v;
}

void SerializeKey(const Key& key, std::string& out) {
  // Keys directly below the top write parent 1, the identifier of the top key, which has no line
  // of its own.
  out += "key " + std::to_string(key.id) + ' ' +
         std::to_string(key.parent != nullptr ? key.parent->id : 0) + ' ' +
         std::to_string(key.lastWrite) + ' ' + EscapeName(key.name) + '\n';
  // Values must come before the subkeys, or Parse would attach them to the last subkey written.
  for (const Value& v : key.values)
    out += "value " + std::to_string(v.type) + ' ' + EscapeName(v.name) + ' ' + HexBytes(v.data) + '\n';
  for (const auto& [folded, sub] : key.subkeys) SerializeKey(*sub, out);
}

}  // namespace

std::u16string FoldName(std::u16string_view name) { return ToUpper(name); }

KeyPath SplitKeyPath(std::u16string_view text) {
  KeyPath out;
  std::size_t i = 0;
  // A trailing backslash yields no segment: "A\B\" gives "A" and "B", then i reaches 4, finds
  // nothing, and moves to 5, which ends the loop.
  while (i <= text.size()) {
    std::size_t e = text.find(u'\\', i);
    if (e == std::u16string_view::npos) e = text.size();
    if (e > i) out.emplace_back(text.substr(i, e - i));
    i = e + 1;
  }
  return out;
}

std::uint64_t NowFileTime() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // FILETIME counts units of 100 ns, so one second is 10,000,000 ticks; the constant added below
  // shifts the Unix start to FILETIME's.
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
  return kFileTimeUnixEpoch + static_cast<std::uint64_t>(ticks);
}

Key* Key::FindSubkey(std::u16string_view name) const {
  auto it = subkeys.find(FoldName(name));
  return it == subkeys.end() ? nullptr : it->second.get();
}

// The pointer refers into the values vector, so adding or erasing a value can invalidate it.
Value* Key::FindValue(std::u16string_view name) {
  for (Value& v : values)
    if (EqualsNoCase(v.name, name)) return &v;
  return nullptr;
}

const Value* Key::FindValue(std::u16string_view name) const {
  return const_cast<Key*>(this)->FindValue(name);
}

Tree::Tree() : root_(std::make_unique<Key>()) {
  // Identifier 1 is reserved for the top key; nextId_ therefore starts at 2 and Parse refuses key
  // lines with 0 or 1.
  root_->id = 1;
  index_[1] = root_.get();
}

Key* Tree::ById(std::uint64_t id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : it->second;
}

// An empty path gives the top key.
Key* Tree::Find(const KeyPath& path) const {
  Key* key = root_.get();
  for (const auto& name : path) {
    key = key->FindSubkey(name);
    if (key == nullptr) return nullptr;
  }
  return key;
}

KeyPath Tree::PathOf(const Key& key) const {
  KeyPath out;
  // Walks upward and stops at the key without a parent, so the top key's empty name is left out
  // and the result can be passed back to Find.
  for (const Key* k = &key; k->parent != nullptr; k = k->parent) out.push_back(k->name);
  return KeyPath(out.rbegin(), out.rend());
}

Key& Tree::AddSubkey(Key& parent, std::u16string_view name, std::uint64_t now) {
  auto key = std::make_unique<Key>();
  key->id = nextId_++;
  key->name = std::u16string(name);
  key->parent = &parent;
  key->lastWrite = now;
  Key& ref = *key;
  index_[ref.id] = &ref;
  // The key lives on the heap, so `ref` and the index entry survive this move. Replacing an
  // existing entry would destroy that key while index_ still pointed at it, hence the caller's
  // check.
  parent.subkeys[FoldName(name)] = std::move(key);
  parent.lastWrite = now;
  return ref;
}

Key& Tree::Ensure(const KeyPath& path, std::uint64_t now) {
  Key* key = root_.get();
  for (const auto& name : path) {
    Key* next = key->FindSubkey(name);
    // Keys that already exist keep their write time, except that the parent of a newly added key
    // is stamped by AddSubkey.
    key = next != nullptr ? next : &AddSubkey(*key, name, now);
  }
  return *key;
}

void Tree::Unindex(Key& key) {
  index_.erase(key.id);
  for (auto& [folded, sub] : key.subkeys) Unindex(*sub);
}

// A missing name is ignored. The parent's lastWrite is left alone, unlike in AddSubkey and Clear,
// so updating it is up to the caller.
void Tree::RemoveSubkey(Key& parent, std::u16string_view name) {
  auto it = parent.subkeys.find(FoldName(name));
  if (it == parent.subkeys.end()) return;
  // Must precede the erase, which destroys the subtree that Unindex walks.
  Unindex(*it->second);
  parent.subkeys.erase(it);
}

void Tree::Clear(Key& key, std::uint64_t now) {
  // Only the subkeys leave the index; the key keeps its identifier and can still be found by ById.
  for (auto& [folded, sub] : key.subkeys) Unindex(*sub);
  key.subkeys.clear();
  key.values.clear();
  key.lastWrite = now;
}

// 30 characters of prefix, 16 digits and the line break: 47.
std::size_t Tree::HeaderSize() { return kMagic.size() + kGenerationDigits + 1; }

std::string Tree::Serialize() const {
  char header[64];
  std::snprintf(header, sizeof header, "%.*s%016llx\n", static_cast<int>(kMagic.size()), kMagic.data(),
                static_cast<unsigned long long>(generation));
  std::string out = header;
  // Saved so that the identifiers of deleted keys are not handed out again after a reload.
  out += "next-id " + std::to_string(nextId_) + '\n';
  for (const auto& [folded, sub] : root_->subkeys) SerializeKey(*sub, out);
  return out;
}

std::optional<std::uint64_t> Tree::ParseGeneration(std::string_view header) {
  // A file just created is empty and counts as generation 0, not as damaged.
  if (header.empty()) return 0;
  if (header.size() < HeaderSize() || header.substr(0, kMagic.size()) != kMagic ||
      header[HeaderSize() - 1] != '\n')
    return std::nullopt;
  std::uint64_t v = 0;
  for (char c : header.substr(kMagic.size(), kGenerationDigits)) {
    const int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  return v;
}

std::optional<Tree> Tree::Parse(std::string_view text) {
  Tree tree;
  auto generation = ParseGeneration(text.substr(0, std::min(text.size(), HeaderSize())));
  if (!generation) return std::nullopt;
  tree.generation = *generation;
  if (text.empty()) return tree;
  std::size_t pos = HeaderSize();
  Key* current = nullptr;
  std::uint64_t highestId = 1;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // A last line without a line break is still read.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    const auto fields = SplitSpaces(line);
    if (fields.empty()) continue;
    if (fields[0] == "next-id" && fields.size() == 2) {
      auto n = ParseNumber(fields[1]);
      if (!n) return std::nullopt;
      tree.nextId_ = *n;
    } else if (fields[0] == "key" && fields.size() == 5) {
      auto id = ParseNumber(fields[1]), parentId = ParseNumber(fields[2]), time = ParseNumber(fields[3]);
      auto name = UnescapeName(fields[4]);
      if (!id || !parentId || !time || !name || *id <= 1 || tree.index_.count(*id) != 0) return std::nullopt;
      Key* parent = tree.ById(*parentId);
      // The parent must already have been read. A sibling whose name differs only in case is
      // refused, since both would share one map entry.
      if (parent == nullptr || name->empty() || parent->FindSubkey(*name) != nullptr) return std::nullopt;
      auto key = std::make_unique<Key>();
      key->id = *id;
      key->name = std::move(*name);
      key->parent = parent;
      key->lastWrite = *time;
      current = key.get();
      tree.index_[*id] = current;
      parent->subkeys[FoldName(current->name)] = std::move(key);
      highestId = std::max(highestId, *id);
    } else if (fields[0] == "value" && fields.size() == 4 && current != nullptr) {
      auto type = ParseNumber(fields[1]);
      auto name = UnescapeName(fields[2]);
      auto data = ParseHexBytes(fields[3]);
      if (!type || *type > 0xFFFFFFFFull || !name || !data) return std::nullopt;
      current->values.push_back(Value{std::move(*name), static_cast<DWORD>(*type), std::move(*data)});
    } else {
      return std::nullopt;
    }
  }
  // Identifiers must stay unique even when next-id was lost or edited by hand.
  tree.nextId_ = std::max(tree.nextId_, highestId + 1);
  // Moving the tree out keeps the index and parent pointers valid, because the keys themselves
  // stay where they are on the heap.
  return tree;
}

}  // namespace winsim::internal::reg
