// Internal: a bounds-checked reader of the resource directory of a PE image held in memory.
// Every read is checked against the image size; a malformed image gives no resources.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "winsim/types.h"

namespace winsim::internal {

// A resource type or name: an integer id or a text (compared without case).
struct ResourceKey {
  bool named = false;
  WORD id = 0;
  std::u16string name;
};
// From the Windows form: an integer below 0x10000, "#123", or a text. False for null.
bool ToResourceKey(LPCWSTR value, ResourceKey* key);
bool KeysMatch(const ResourceKey& a, const ResourceKey& b);

struct ResourceData {
  WORD language = 0;
  const BYTE* data = nullptr;
  std::size_t size = 0;
};

enum class ResourceLookup { Found, NoResources, TypeNotFound, NameNotFound };

// The data of every language of resource (type, name) in the image.
ResourceLookup FindPeResource(const BYTE* image, std::size_t size, const ResourceKey& type, const ResourceKey& name,
                              std::vector<ResourceData>* found);

}  // namespace winsim::internal
