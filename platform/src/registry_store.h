// Internal: the registry file of the selected machine ("<root>/registry.dat") and the
// transactions every registry call runs in.
//
// A read takes the file's shared lock (flock) and reloads the tree when the generation in the
// file's header is not the one it holds; a change takes the exclusive lock, reloads the same way
// and writes the whole file back before the lock is released. Within the process one mutex
// serialises the transactions (a flock belongs to the open file, not to a thread).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "registry_tree.h"
#include "winsim/types.h"

namespace winsim::internal::reg {

// What a transaction sees.
struct Session {
  Tree& tree;
  // Changes whenever the registry is not the one older handles were opened in (another machine
  // was selected, or the file was replaced); such handles then answer ERROR_KEY_DELETED.
  std::uint64_t epoch;
  std::u16string userSid;  // [machine] usersid: HKEY_CURRENT_USER is HKEY_USERS\<sid>
  bool wow64;              // [machine] wow64: the default view is the 32-bit one
};

// Runs `work`, which must not change the tree, under the shared lock. Answers work's result, or
// ERROR_NOT_READY (no machine selected), ERROR_BADDB (the file is damaged) or
// ERROR_REGISTRY_IO_FAILED (the file cannot be read or written).
LSTATUS Read(const std::function<LSTATUS(const Session&)>& work);

// Runs `work` under the exclusive lock; when it sets `changed`, the file is written back (also
// when it answers an error). Errors as Read.
LSTATUS Write(const std::function<LSTATUS(Session&, bool& changed)>& work);

// The key a predefined root stands for, below the top key; nullopt for any other value.
std::optional<KeyPath> PredefinedRootPath(HKEY root, const std::u16string& userSid);
bool IsPredefinedRoot(HKEY key);

}  // namespace winsim::internal::reg
