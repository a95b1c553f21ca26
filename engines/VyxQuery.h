// The model query's wire format: the request text (a header, then one "sample_<n>=" line of
// eleven fields per file), its framing (a big-endian length, then the base library's compressed
// text), the answer's syntax and parser, the matching of results to records, and the small byte
// utilities the query uses. Every function works on one query session (the client's values, its
// feature library and transport) and is called by one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellan3/ModelQuery.h"
#include "winsim/types.h"

namespace pellan3 {

// A growable byte buffer with a guard word after its capacity: every operation fails once the
// guard is damaged (a writer ran past the end).
class ByteBuffer {
 public:
  static constexpr DWORD kGuard = 0xCCCCCCCCu;
  // Allocates capacity + 4 zeroed bytes and writes the guard; false when memory runs out.
  bool Reserve(std::size_t capacity);
  // Refuses null or empty input and a damaged guard; doubles the capacity while needed.
  bool Append(const void* bytes, std::size_t length);
  bool Append(std::string_view text) { return Append(text.data(), text.size()); }
  bool GuardIntact() const;
  BYTE* Data() { return bytes_.data(); }
  const BYTE* Data() const { return bytes_.data(); }
  std::size_t Length() const { return length_; }
  std::size_t Capacity() const { return capacity_; }
  std::string_view View() const { return {reinterpret_cast<const char*>(bytes_.data()), length_}; }

 private:
  std::vector<BYTE> bytes_;
  std::size_t capacity_ = 0;
  std::size_t length_ = 0;
};

// Lower-case "%02x" of each byte.
std::string BytesToHexA(const BYTE* bytes, std::size_t count);
// Exactly 2 * count hexadecimal digits into bytes; false otherwise (bytes may be partly written).
bool ParseHexExact(std::string_view text, BYTE* bytes, std::size_t count);
DWORD ByteSwap32(DWORD value);
// The base library's two machine identification texts: the first (at most firstChars - 1
// characters; empty when unavailable) and the second when it was obtained.
struct MachineIdentity {
  std::u16string first;
  std::optional<std::u16string> second;
};
MachineIdentity QueryMachineIdentity(std::size_t firstChars);
// The file's fixed version as "%d.%d.%d.%d"; empty when it has none.
std::u16string GetFileVersionString(LPCWSTR file);

// The model feature library zorvyx.dll: its table and one object. Not thread-safe.
class VyxFeatureLib {
 public:
  // Loads "<folder>\zorvyx.dll" (the folder cut to 259 characters) through the trusted loader,
  // fills the table (size field set) and makes the object: true when all of that succeeded;
  // on failure nothing stays loaded.
  bool Load(LPCWSTR folder);
  void Unload();
  bool Bound() const { return handle_ != 0; }
  DWORD Number1() const;  // 0 when unbound or missing
  DWORD Number2() const;
  // Statuses of the entries; negative (-1) also when the entry or the object is missing.
  LONG FeaturesFromFile(LPCWSTR path, BYTE** data, DWORD* length) const;
  LONG FeaturesFromBuffer(const BYTE* buffer, DWORD size, BYTE** data, DWORD* length) const;
  LONG FeaturesFromObject(void* object, BYTE** data, DWORD* length) const;
  LONG DigestFromFile(LPCWSTR path, BYTE* digest) const;
  LONG DigestFromBuffer(const BYTE* buffer, DWORD size, BYTE* digest) const;
  LONG DigestFromObject(void* object, BYTE* digest) const;

  VyxFeatureLib() = default;
  ~VyxFeatureLib() { Unload(); }
  VyxFeatureLib(const VyxFeatureLib&) = delete;
  VyxFeatureLib& operator=(const VyxFeatureLib&) = delete;

 private:
  HMODULE module_ = nullptr;
  VyxFeatureTable table_{};
  VyxHandle handle_ = 0;
};

// One answered sample.
struct VyxQueryResult {
  BYTE md5[16] = {};
  BYTE sha1[20] = {};
  BYTE level = 0;
  BYTE subLevel = 0;
  WORD value = 0xFFFF;
  std::optional<std::u16string> secondText, firstText, thirdText;
};

// What a request carries besides the samples.
struct VyxRequestValues {
  std::u16string machineId, product, combo, version, appExt;
  std::optional<std::u16string> secondMachineValue;
  DWORD number1 = 1, number2 = 1;
};

// One query: the values, the library, the transport and where errors and results go.
struct VyxQuerySession {
  const VyxRequestValues& values;
  const VyxFeatureLib& features;
  IZorCommXClient* comm;
  LONG* lastError;
  std::vector<VyxQueryResult>* results;
};

// Most unpacked answer bytes accepted (a zlib stream of 2,044 bytes cannot honestly unpack to more).
inline constexpr DWORD kVyxMaxAnswerText = 2048u * 1032u;
inline constexpr DWORD kVyxAnswerBufferSize = 2048;

namespace VyxQuery {

bool WriteHeader(const VyxRequestValues& values, ByteBuffer* out);
// One sample with index `index`: false (and status bits) when a field fails.
bool WriteSample(const VyxQuerySession& session, VyxSampleRecord* record, int index, const VyxExtraDigest* extra,
                 ByteBuffer* out);
// Builds and sends the request; true when it was sent with at least one sample.
bool BuildRequest(const VyxQuerySession& session, VyxSampleRecord* records, DWORD count, const DWORD* redirection,
                  const VyxExtraDigest* extra);
bool Send(const VyxQuerySession& session, const ByteBuffer& request);
// Parses unpacked answer bytes into session.results; false (last error 4) for a refused line.
bool ParseAnswer(const VyxQuerySession& session, const BYTE* bytes, std::size_t length);
// Receives, unpacks, parses and matches the answer.
bool SendAndParse(const VyxQuerySession& session, VyxSampleRecord* records, DWORD count, bool copy);
// The result for record `index`: by position when its MD5 matches, else the first with its MD5.
const VyxQueryResult* FindResult(const std::vector<VyxQueryResult>& results, const VyxSampleRecord& record,
                                 DWORD index);
bool CopyResults(const std::vector<VyxQueryResult>& results, VyxSampleRecord* records, DWORD count);

}  // namespace VyxQuery

}  // namespace pellan3
