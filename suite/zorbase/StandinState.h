// The stand-in's switches and records (see ZorbaseControl.h for their meaning). Internal to the
// stand-in; every call is safe from any thread.
#pragma once

#include <atomic>
#include <map>
#include <string>

#include "winsim/guid.h"
#include "winsim/types.h"

namespace zorbase {

void CountCall(const char* name);
// The failure to answer when creating an object of `iid`; S_OK when it may be created.
HRESULT ObjectFailure(const GUID& iid);
DWORD FunctionCount();
bool FunctionNulled(DWORD index);
DWORD Sha256Level();
// The status word set for `kind`; false when none was set.
bool StatusWordFor(DWORD kind, DWORD* word);
bool FailFileHashWithFlag();
// Signer `index` as a test described it; false when the test set nothing for that index.
struct SignerFacts {
  DWORD state = 0;
  std::map<DWORD, std::u16string> texts;
  std::map<DWORD, ULONGLONG> times;
};
bool SignerFactsFor(DWORD index, SignerFacts* facts);
// Signature operations that raise (kSignatureFault* of ZorbaseControl.h).
DWORD SignatureFaults();
// The entry count and entries (offset, length pairs) a test put into digest records; false for
// the stand-in's own layout.
bool DigestRecordLayout(DWORD* count, WORD entries[4]);
void AddTraceLine(const char16_t* component, const char16_t* text);
void AddStatRecord(const char16_t* text);
void SetStatBlock(const BYTE* block);

// Live-object count, kept by every object's constructor and destructor.
extern std::atomic<long> g_liveObjects;

}  // namespace zorbase
