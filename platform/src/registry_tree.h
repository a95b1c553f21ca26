// Internal: the registry as an in-memory tree of keys and values, and its file format.
//
// Every key has an identifier that is never reused within one registry file, so a handle can
// tell that its key was deleted (or deleted and created again) by this or another process. Not
// thread-safe: the store (registry_store.h) serialises every use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "winsim/types.h"

namespace winsim::internal::reg {

using KeyPath = std::vector<std::u16string>;

struct Value {
  std::u16string name;  // spelling as created; empty for the default value
  DWORD type = 0;
  std::vector<BYTE> data;
};

struct Key {
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  std::uint64_t id = 0;
  std::u16string name;  // spelling as created
  Key* parent = nullptr;
  std::uint64_t lastWrite = 0;  // FILETIME as a number
  // Subkeys by upper-cased name, which is also the enumeration order.
  std::map<std::u16string, std::unique_ptr<Key>> subkeys;
  std::vector<Value> values;  // creation order

  Key* FindSubkey(std::u16string_view name) const;
  Value* FindValue(std::u16string_view name);
  const Value* FindValue(std::u16string_view name) const;
};

class Tree {
 public:
  Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  Tree(Tree&&) = default;
  Tree& operator=(Tree&&) = default;

  // The unnamed top key; its children are "MACHINE" and "USER".
  Key& Root() { return *root_; }
  const Key& Root() const { return *root_; }
  Key* ById(std::uint64_t id) const;
  // The key at `path` below the top key (names compare without case), or null.
  Key* Find(const KeyPath& path) const;
  // Names from the top key down to `key`, in their stored spelling.
  KeyPath PathOf(const Key& key) const;

  // Adds a subkey with a fresh identifier (the caller checked it does not exist yet).
  Key& AddSubkey(Key& parent, std::u16string_view name, std::uint64_t now);
  // The key at `path`, created with every missing key on the way.
  Key& Ensure(const KeyPath& path, std::uint64_t now);
  // Removes the subkey and everything below it.
  void RemoveSubkey(Key& parent, std::u16string_view name);
  // Removes every subkey and value of the key, keeping the key.
  void Clear(Key& key, std::uint64_t now);

  // Bumped by the store each time it writes the file; other processes compare it.
  std::uint64_t generation = 0;

  // The text form: a versioned header with the generation, then one line per key and value.
  std::string Serialize() const;
  // Reads the text form; nullopt when it is damaged.
  static std::optional<Tree> Parse(std::string_view text);
  // Reads only the generation from the header (0 for an empty file, nullopt when damaged).
  static std::optional<std::uint64_t> ParseGeneration(std::string_view header);
  // Length of the fixed-size header line that holds the generation.
  static std::size_t HeaderSize();

 private:
  void Unindex(Key& key);

  std::unique_ptr<Key> root_;
  std::unordered_map<std::uint64_t, Key*> index_;
  std::uint64_t nextId_ = 2;
};

// Upper-cased name: the map key of a subkey.
std::u16string FoldName(std::u16string_view name);
// Splits a subkey text at backslashes, dropping empty segments.
KeyPath SplitKeyPath(std::u16string_view text);
// Current host time as a FILETIME number.
std::uint64_t NowFileTime();

}  // namespace winsim::internal::reg
