/*
 * Keeps the switches a test sets and the records it reads back in one shared state under one
 * mutex. The extern "C" functions set the switches, and the functions in the namespace read them
 * on behalf of the objects; call counts, trace lines and statistics flow the other way. Values are
 * copied in and out under the lock, so no caller keeps a reference into the state. The live-object
 * count stands apart as an atomic and survives a reset.
 */
#include "StandinState.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "ZorbaseControl.h"
#include "pellan3/BaseLibraryAbi.h"
#include "pellan3/BaseLibraryObjects.h"

namespace zorbase {

std::atomic<long> g_liveObjects{0};

namespace {

// The map only needs some strict order, so comparing raw bytes is enough. A GUID is 16 bytes
// without padding, so equal identifiers compare equal.
struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

// An entry missing from a map or set means the default behaviour. The defaults written here are
// repeated in StandinReset, so change both together.
struct State {
  std::mutex mutex;
  std::map<std::string, long> calls;
  std::map<GUID, HRESULT, GuidLess> objectFailures;
  DWORD functionCount = pellan3::kBaseFunctionSlots + 1;
  std::set<DWORD> nulled;
  DWORD sha256Level = pellan3::kSha256CapabilityLevel;
  std::map<DWORD, DWORD> statusWords;
  bool failFileHashWithFlag = false;
  std::map<DWORD, SignerFacts> signers;
  DWORD signatureFaults = 0;
  DWORD recordCount = 0;  // 0: the stand-in's own layout
  // Only meaningful while recordCount is not 0.
  WORD recordEntries[4] = {};
  std::vector<std::pair<std::u16string, std::u16string>> trace;
  std::vector<std::u16string> stat;
  std::vector<BYTE> statBlock;
};

// Destroyed when the module unloads; nothing calls in after that.
State& S() {
  // Built on first use, so a call from another static initializer finds it ready. The language
  // makes this first construction thread-safe.
  static State state;
  return state;
}

// Returns the full length without the terminator, even when the copy is cut: "abcdef" with
// capacity 4 writes "abc" and a zero and returns 6. A null buffer or zero capacity just asks for
// the length. The callers hold the lock, because `text` lives in the shared state.
int CopyOut(const std::u16string& text, char16_t* buffer, int capacity) {
  if (buffer != nullptr && capacity > 0) {
    const std::size_t n = text.size() < static_cast<std::size_t>(capacity - 1) ? text.size() : capacity - 1;
    std::memcpy(buffer, text.data(), n * sizeof(char16_t));
    buffer[n] = 0;
  }
  return static_cast<int>(text.size());
}

}  // namespace

// A name not seen before starts at 0. StandinCallCount must be asked with exactly the text used
// here, such as "StatInit", which differs from the method's name.
void CountCall(const char* name) {
  std::lock_guard<std::mutex> lock(S().mutex);
  ++S().calls[name];
}

HRESULT ObjectFailure(const GUID& iid) {
  std::lock_guard<std::mutex> lock(S().mutex);
  auto it = S().objectFailures.find(iid);
  return it == S().objectFailures.end() ? S_OK : it->second;
}

DWORD FunctionCount() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().functionCount;
}

bool FunctionNulled(DWORD index) {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().nulled.count(index) != 0;
}

DWORD Sha256Level() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().sha256Level;
}

bool StatusWordFor(DWORD kind, DWORD* word) {
  std::lock_guard<std::mutex> lock(S().mutex);
  auto it = S().statusWords.find(kind);
  if (it == S().statusWords.end()) return false;
  *word = it->second;
  return true;
}

bool FailFileHashWithFlag() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().failFileHashWithFlag;
}

// Copies the signer with its maps, so the caller can read them after the lock is released.
bool SignerFactsFor(DWORD index, SignerFacts* facts) {
  std::lock_guard<std::mutex> lock(S().mutex);
  auto it = S().signers.find(index);
  if (it == S().signers.end()) return false;
  *facts = it->second;
  return true;
}

DWORD SignatureFaults() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().signatureFaults;
}

// On false the arguments keep their values, which lets HashFileRecord fill in its defaults first.
// `entries` must have room for four values.
bool DigestRecordLayout(DWORD* count, WORD entries[4]) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (S().recordCount == 0) return false;
  *count = S().recordCount;
  std::memcpy(entries, S().recordEntries, sizeof(S().recordEntries));
  return true;
}

void AddTraceLine(const char16_t* component, const char16_t* text) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().trace.emplace_back(component != nullptr ? component : u"", text != nullptr ? text : u"");
}

// `text` must not be null; the statistics reporter checks this before calling.
void AddStatRecord(const char16_t* text) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().stat.emplace_back(text);
}

// Reads kStatProductBlockSize bytes, so the caller must have checked the block's own size field,
// as the reporter's Init does. A later block replaces the earlier one.
void SetStatBlock(const BYTE* block) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().statBlock.assign(block, block + pellan3::kStatProductBlockSize);
}

}  // namespace zorbase

using zorbase::S;

extern "C" {

// Call this between tests. recordEntries may stay, since a recordCount of 0 hides it. The
// live-object count is not cleared, because objects made earlier may still be alive and will lower
// it when destroyed.
void StandinReset() {
  auto& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.calls.clear();
  s.objectFailures.clear();
  s.functionCount = pellan3::kBaseFunctionSlots + 1;
  s.nulled.clear();
  s.sha256Level = pellan3::kSha256CapabilityLevel;
  s.statusWords.clear();
  s.failFileHashWithFlag = false;
  s.signers.clear();
  s.signatureFaults = 0;
  s.recordCount = 0;
  s.trace.clear();
  s.stat.clear();
  s.statBlock.clear();
}

void StandinSetObjectFailure(const GUID* iid, HRESULT hr) {
  if (iid == nullptr) return;
  std::lock_guard<std::mutex> lock(S().mutex);
  // S_OK means no failure, so it removes the switch rather than storing it.
  if (hr == S_OK) {
    S().objectFailures.erase(*iid);
  } else {
    S().objectFailures[*iid] = hr;
  }
}

void StandinSetFunctionCount(DWORD count) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().functionCount = count;
}

void StandinSetFunctionNull(DWORD index, int isNull) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (isNull != 0) {
    S().nulled.insert(index);
  } else {
    S().nulled.erase(index);
  }
}

void StandinSetSha256Level(DWORD level) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().sha256Level = level;
}

void StandinSetStatusWord(DWORD kind, DWORD word) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().statusWords[kind] = word;
}

void StandinFailFileHashWithFlag(int fail) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().failFileHashWithFlag = fail != 0;
}

void StandinSetSignerState(DWORD index, DWORD state) {
  std::lock_guard<std::mutex> lock(S().mutex);
  // The index operator creates the signer when it is missing. Setting a state, a text or a time is
  // therefore enough for SignerFactsFor to answer true, with the other facts at their defaults.
  S().signers[index].state = state;
}

void StandinSetSignerText(DWORD index, DWORD selector, const char16_t* text) {
  std::lock_guard<std::mutex> lock(S().mutex);
  auto& texts = S().signers[index].texts;
  // Null removes one text, but the signer itself stays known.
  if (text == nullptr) {
    texts.erase(selector);
  } else {
    texts[selector] = text;
  }
}

void StandinSetSignerTime(DWORD index, DWORD selector, ULONGLONG time) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().signers[index].times[selector] = time;
}

void StandinSetSignatureFault(DWORD which) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().signatureFaults = which;
}

// A count of 0 brings back the default layout whatever the entries are. Nothing is checked, so a
// test can describe entries that do not match the digests.
void StandinSetDigestRecordEntries(DWORD count, WORD offset1, WORD length1, WORD offset2, WORD length2) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().recordCount = count;
  const WORD entries[4] = {offset1, length1, offset2, length2};
  std::memcpy(S().recordEntries, entries, sizeof(entries));
}

long StandinCallCount(const char* name) {
  std::lock_guard<std::mutex> lock(S().mutex);
  // Uses find so that asking about an unknown name adds no entry.
  auto it = S().calls.find(name != nullptr ? name : "");
  return it == S().calls.end() ? 0 : it->second;
}

int StandinTraceCount() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return static_cast<int>(S().trace.size());
}

int StandinTraceLine(int index, char16_t* buffer, int capacity) {
  std::lock_guard<std::mutex> lock(S().mutex);
  // -1 tells a missing line from an empty one, for which CopyOut returns 0.
  if (index < 0 || static_cast<std::size_t>(index) >= S().trace.size()) return -1;
  return zorbase::CopyOut(S().trace[index].second, buffer, capacity);
}

int StandinTraceComponent(int index, char16_t* buffer, int capacity) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (index < 0 || static_cast<std::size_t>(index) >= S().trace.size()) return -1;
  return zorbase::CopyOut(S().trace[index].first, buffer, capacity);
}

int StandinStatRecordCount() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return static_cast<int>(S().stat.size());
}

int StandinStatRecord(int index, char16_t* buffer, int capacity) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (index < 0 || static_cast<std::size_t>(index) >= S().stat.size()) return -1;
  return zorbase::CopyOut(S().stat[index], buffer, capacity);
}

// `out` must have room for kStatProductBlockSize bytes, since no capacity is passed. Answers 0
// until a reporter has accepted a block.
int StandinStatBlock(BYTE* out) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (S().statBlock.empty() || out == nullptr) return 0;
  std::memcpy(out, S().statBlock.data(), S().statBlock.size());
  return 1;
}

// Read without the lock. A test can compare it before and after its work to find objects that were
// not released.
long StandinLiveObjects() { return zorbase::g_liveObjects.load(); }

}  // extern "C"
