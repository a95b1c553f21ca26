/*
 * Turns a set of sample records into one compressed query and the reply back into values on those
 * records. BuildRequest writes a header and then the samples through a table of field writers,
 * which draw on the record, the session's values and the feature library, and Send frames and
 * sends the text. SendAndParse comes after a successful BuildRequest: it receives and unpacks the
 * reply, ParseAnswer fills session.results, and results are matched to records by MD5. The
 * not-sent status bit links both halves, since records left out of the request are skipped in the
 * matching. Without a bound feature library no sample can be written.
 */
#include "engines/VyxQuery.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "core/Base64.h"
#include "core/BaseCompression.h"
#include "core/FileFacts.h"
#include "core/FsRedirection.h"
#include "core/TrustedLoad.h"
#include "winsim/module.h"
#include "winsim/oleaut.h"
#include "winsim/utf.h"

namespace pellan3 {
namespace {

// A starting size per sample, not a limit, because ByteBuffer::Append grows the buffer when a
// sample needs more.
constexpr std::size_t kSampleCapacity = 8192;
// A hard limit for the packed features: 4 bytes of length plus at most 3,068 compressed bytes. The
// full 3,072 bytes become 4,096 Base64 characters, which fit in a sample's first buffer.
constexpr std::size_t kPackedFeatureBlock = 3072;
constexpr std::size_t kFolderChars = 259;

// The wire order is big-endian whatever the machine's own order is: 3072 (0x00000C00) is stored as
// 00 00 0C 00. GetBig is the exact inverse.
void PutBig(BYTE* at, DWORD value) {
  at[0] = static_cast<BYTE>(value >> 24);
  at[1] = static_cast<BYTE>(value >> 16);
  at[2] = static_cast<BYTE>(value >> 8);
  at[3] = static_cast<BYTE>(value);
}
DWORD GetBig(const BYTE* at) {
  return (DWORD{at[0]} << 24) | (DWORD{at[1]} << 16) | (DWORD{at[2]} << 8) | DWORD{at[3]};
}

// Returns -1 for a character that is no hexadecimal digit, which is why ParseHexExact keeps the
// result in a signed int and tests it before shifting.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A sample's fields end with "\n" and the sample with "\r\n", and the format has no escape: a
// line break inside a text field (a scanned file's name is an attacker's) would end the field or
// the sample early and let the rest of the text read as further fields or samples. Each line-break
// character becomes kFieldStandIn, which a Windows name cannot hold, so the field stays one field.
// "=" stays: only a line's first "=" is read as a separator (field 8's Base64 padding relies on it).
constexpr char16_t kFieldStandIn = u'?';
std::string FieldText(LPCWSTR text) {
  if (text == nullptr) return {};
  std::u16string safe(text);
  std::replace_if(safe.begin(), safe.end(), [](char16_t c) { return c == u'\r' || c == u'\n'; }, kFieldStandIn);
  return winsim::Utf16ToUtf8(safe);
}

// A decimal number from the start of a token: leading white space, one sign, then digits; a
// token without digits gives 0. Wraps like the 32-bit reading it stands for.
long ReadDecimal(std::string_view token) {
  std::size_t at = 0;
  while (at < token.size() && (token[at] == ' ' || token[at] == '\t' || token[at] == '\n' || token[at] == '\r' ||
                               token[at] == '\v' || token[at] == '\f'))
    ++at;
  // Reading the sign also steps past it, and a second sign stops the number: "-5" gives -5, "--5"
  // gives 0. Callers cut the result to a BYTE or WORD, so a field "70000" read as a WORD becomes
  // 4464.
  bool negative = false;
  if (at < token.size() && (token[at] == '+' || token[at] == '-')) negative = token[at++] == '-';
  unsigned long value = 0;
  for (; at < token.size() && token[at] >= '0' && token[at] <= '9'; ++at)
    value = (value * 10 + static_cast<unsigned long>(token[at] - '0')) & 0xFFFFFFFFul;
  return static_cast<long>(negative ? (0ul - value) & 0xFFFFFFFFul : value);
}

// ---- Field writers ----

using FieldWriter = bool (*)(const VyxQuerySession&, VyxSampleRecord*, ByteBuffer*);

// Append refuses empty input, so an empty field must skip it and write its "\n" alone. Without
// that test an empty path or text would fail the whole sample.
bool EndField(ByteBuffer* out, std::string_view text) {
  if (!text.empty() && !out->Append(text)) return false;
  return out->Append("\n");
}

bool WriteFieldMd5(const VyxQuerySession&, VyxSampleRecord* record, ByteBuffer* out) {
  return EndField(out, BytesToHexA(record->md5, sizeof record->md5));
}
bool WriteFieldPath(const VyxQuerySession&, VyxSampleRecord* record, ByteBuffer* out) {
  return EndField(out, FieldText(record->path));
}
bool WriteFieldSize(const VyxQuerySession&, VyxSampleRecord* record, ByteBuffer* out) {
  return EndField(out, std::to_string(record->size));
}
bool WriteFieldLibNumber1(const VyxQuerySession& session, VyxSampleRecord*, ByteBuffer* out) {
  return EndField(out, std::to_string(session.values.number1));
}
bool WriteFieldLibNumber2(const VyxQuerySession& session, VyxSampleRecord*, ByteBuffer* out) {
  return EndField(out, std::to_string(session.values.number2));
}
// Keeps the place of a field that has no content. The receiver can tell fields apart just by their
// order, so the line end must still be written.
bool WriteFieldEmpty(const VyxQuerySession&, VyxSampleRecord*, ByteBuffer* out) { return EndField(out, {}); }

// The source bits are tried in a fixed order: buffer, ready digest, object, and at last the file
// itself. A chosen source that fails is not replaced by the next one; the field fails and with it
// the sample. The path must be set even when the digest comes from memory.
bool WriteFieldFeatureDigest(const VyxQuerySession& session, VyxSampleRecord* record, ByteBuffer* out) {
  if (record->path == nullptr || !session.features.Bound()) return false;
  BYTE digest[16] = {};
  const DWORD sources = record->sources;
  if ((sources & kVyxSourceBuffer) != 0) {
    if (record->content == nullptr || record->size == 0 ||
        session.features.DigestFromBuffer(static_cast<const BYTE*>(record->content), record->size, digest) < 0)
      return false;
  } else if ((sources & kVyxSourceDigest) != 0) {
    // The length must be exactly 16, as the copy below reads that many bytes from the caller's
    // pointer.
    if (record->digest == nullptr || record->digestLength != sizeof digest) return false;
    std::memcpy(digest, record->digest, sizeof digest);
  } else if ((sources & kVyxSourceObject) != 0) {
    if (record->content == nullptr || session.features.DigestFromObject(record->content, digest) < 0) {
      record->status |= kVyxStatusDigestFailed;
      return false;
    }
  } else if (session.features.DigestFromFile(record->path, digest) < 0) {
    record->status |= kVyxStatusDigestFailed;
    return false;
  }
  return EndField(out, BytesToHexA(digest, sizeof digest));
}

// Follows the same source order as the digest field, with ready-made features in the place of the
// ready digest. The result is Base64 of a big-endian unpacked length followed by the compressed
// features.
bool WriteFieldFeatures(const VyxQuerySession& session, VyxSampleRecord* record, ByteBuffer* out) {
  if (record->path == nullptr || !session.features.Bound()) return false;
  BYTE* data = nullptr;
  DWORD length = 0;
  const DWORD sources = record->sources;
  if ((sources & kVyxSourceBuffer) != 0) {
    if (record->content == nullptr ||
        session.features.FeaturesFromBuffer(static_cast<const BYTE*>(record->content), record->size, &data, &length) < 0)
      return false;
  } else if ((sources & kVyxSourceFeatures) != 0) {
    if (record->features == nullptr || record->featureLength == 0) return false;
    // The cast serves the shared data pointer, which the library calls need as non-const; the
    // bytes are just read from here on.
    data = const_cast<BYTE*>(record->features);
    length = record->featureLength;
  } else if ((sources & kVyxSourceObject) != 0) {
    if (record->content == nullptr || session.features.FeaturesFromObject(record->content, &data, &length) < 0)
      return false;
  } else if (session.features.FeaturesFromFile(record->path, &data, &length) < 0) {
    record->status |= kVyxStatusFeaturesFailed;
    return false;
  }
  // A library call can report success and still leave the pointer null, so this stops the
  // compressor from reading a length of bytes from nowhere.
  if (data == nullptr && length != 0) return false;
  std::vector<BYTE> block(kPackedFeatureBlock, 0);
  PutBig(block.data(), length);
  // In and out value: the room after the 4 length bytes going in, the packed size coming out.
  // Features that do not compress into 3,068 bytes fail the field.
  unsigned long packed = kPackedFeatureBlock - 4;
  if (BaseCompress(block.data() + 4, &packed, data, length) != 0 || packed > kPackedFeatureBlock - 4) return false;
  return EndField(out, Base64Encode(block.data(), packed + 4));
}

// Has an extra parameter and so does not fit the FieldWriter table; WriteSample calls it by hand
// before the last field. With an extra digest the field is 40 digits, "+" and 64 digits, 105
// characters in all.
bool WriteFieldSha1Extra(const VyxQuerySession&, VyxSampleRecord* record, const VyxExtraDigest* extra,
                         ByteBuffer* out) {
  std::string text = BytesToHexA(record->sha1, sizeof record->sha1);
  if (extra != nullptr && extra->present != 0) text += "+" + BytesToHexA(extra->sha256, sizeof extra->sha256);
  return EndField(out, text);
}

bool WriteFieldText(const VyxQuerySession&, VyxSampleRecord* record, ByteBuffer* out) {
  return EndField(out, FieldText(record->lastField));
}

// The position in this table is the field's position on the wire, so entries must not be reordered
// or dropped. The SHA-1 field is written between the last two entries, which makes eleven fields
// out of ten entries.
constexpr FieldWriter kFieldWriters[10] = {&WriteFieldMd5,        &WriteFieldPath,          &WriteFieldSize,
                                           &WriteFieldLibNumber1, &WriteFieldFeatureDigest, &WriteFieldEmpty,
                                           &WriteFieldLibNumber2, &WriteFieldEmpty,         &WriteFieldFeatures,
                                           &WriteFieldText};

// Turns one parsed line into a result; false (last error 4) when the line is refused.
bool TakeLine(const VyxQuerySession& session, const std::vector<std::string>& tokens) {
  const auto refuse = [&session] {
    *session.lastError = kVyxErrorAnswer;
    return false;
  };
  // A line of two tokens can only be the status line "errno=0", which is accepted and adds no
  // result. A different name or number refuses the answer.
  if (tokens.size() == 2) return tokens[0] == "errno" && tokens[1] == "0" ? true : refuse();
  // The number after "sample_" is not read; results find their records through the MD5 in the next
  // token.
  if (tokens.size() < 6 || tokens[0].rfind("sample_", 0) != 0) return refuse();
  VyxQueryResult result;
  if (!ParseHexExact(tokens[1], result.md5, sizeof result.md5)) return refuse();
  const std::string& level = tokens[2];
  const std::size_t dot = level.find('.');
  // "70.3" gives level 70 and sub-level 3. Without a dot, npos makes substr take the whole token
  // and the sub-level is 0.
  result.level = static_cast<BYTE>(ReadDecimal(std::string_view(level).substr(0, dot)));
  result.subLevel = dot == std::string::npos ? 0 : static_cast<BYTE>(ReadDecimal(std::string_view(level).substr(dot + 1)));
  result.value = static_cast<WORD>(ReadDecimal(tokens[3]));
  result.firstText = winsim::Utf8ToUtf16(tokens[4]);
  result.secondText = winsim::Utf8ToUtf16(tokens[5]);
  if (tokens.size() >= 7) {
    const std::string& sha1 = tokens[6];
    const std::size_t plus = sha1.find('+');
    if (plus != std::string::npos) {
      // With exactly one "+" the part before it is the SHA-1, and the part after it is not kept.
      // With a second "+" nothing is parsed and the SHA-1 stays zero.
      if (sha1.find('+', plus + 1) == std::string::npos &&
          !ParseHexExact(std::string_view(sha1).substr(0, plus), result.sha1, sizeof result.sha1)) {
        *session.lastError = kVyxErrorAnswer;  // noted, the line still counts
        std::memset(result.sha1, 0, sizeof result.sha1);
      }
    } else if (!ParseHexExact(sha1, result.sha1, sizeof result.sha1)) {
      // ParseHexExact may have written some bytes before it met a bad digit, so they are cleared
      // to avoid leaving half a hash. Here no error is noted and the line still counts.
      std::memset(result.sha1, 0, sizeof result.sha1);
    }
  }
  // The eighth token is optional; without it thirdText stays unset, which ReplaceText later turns
  // into an empty text.
  if (tokens.size() >= 8) result.thirdText = winsim::Utf8ToUtf16(tokens[7]);
  session.results->push_back(std::move(result));
  return true;
}

// Frees the old string first, so the field must hold null or a BSTR that the record owns, never a
// literal or a borrowed pointer.
void ReplaceText(BSTR* field, const std::optional<std::u16string>& text) {
  SysFreeString(*field);
  *field = text ? SysAllocStringLen(text->data(), static_cast<UINT>(text->size())) : SysAllocString(u"");
}

}  // namespace

// ---- ByteBuffer ----

bool ByteBuffer::Reserve(std::size_t capacity) {
  // Tested before the addition below, which would otherwise wrap round to a tiny allocation.
  if (capacity > std::numeric_limits<std::size_t>::max() - sizeof kGuard) return false;
  try {
    bytes_.assign(capacity + sizeof kGuard, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::memcpy(bytes_.data() + capacity, &kGuard, sizeof kGuard);
  capacity_ = capacity;
  // Reserve also empties the buffer: content from before the call is zeroed.
  length_ = 0;
  return true;
}

bool ByteBuffer::GuardIntact() const {
  // This also catches a buffer that was never reserved: it holds 0 bytes where 0 + 4 are expected,
  // so Append fails until Reserve has succeeded.
  if (bytes_.size() != capacity_ + sizeof kGuard) return false;
  DWORD guard = 0;
  std::memcpy(&guard, bytes_.data() + capacity_, sizeof guard);
  return guard == kGuard;
}

// Grows by building a second vector and swapping it in, so a failed allocation leaves the old
// content and length as they were. Pointers from Data() become invalid when the buffer grows.
bool ByteBuffer::Append(const void* bytes, std::size_t length) {
  if (bytes == nullptr || length == 0 || !GuardIntact()) return false;
  // Keeping the total under a quarter of the size range means that the doubling below and the
  // added guard bytes cannot overflow.
  if (length > std::numeric_limits<std::size_t>::max() / 4 - length_) return false;
  // The test is ">=", so at least one zero byte stays free after the content. With capacity 8192
  // and 8000 bytes used, adding 191 bytes fits, while adding 192 doubles the capacity to 16384.
  std::size_t capacity = capacity_;
  while (length_ + length >= capacity) capacity = capacity == 0 ? 64 : capacity * 2;
  if (capacity != capacity_) {
    std::vector<BYTE> grown;
    try {
      grown.assign(capacity + sizeof kGuard, 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    std::memcpy(grown.data(), bytes_.data(), length_);
    std::memcpy(grown.data() + capacity, &kGuard, sizeof kGuard);
    bytes_.swap(grown);
    capacity_ = capacity;
  }
  std::memcpy(bytes_.data() + length_, bytes, length);
  length_ += length;
  return true;
}

// ---- Utilities ----

std::string BytesToHexA(const BYTE* bytes, std::size_t count) {
  // Two digits for each byte, with the leading zero kept: 0x0A becomes "0a". ParseHexExact relies
  // on that fixed width.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xF];
  }
  return text;
}

bool ParseHexExact(std::string_view text, BYTE* bytes, std::size_t count) {
  // The exact length is checked first, so the loop can index pairs without further bounds tests,
  // and a hash that is too long is refused instead of cut.
  if (text.size() != count * 2) return false;
  for (std::size_t i = 0; i < count; ++i) {
    const int high = HexValue(text[2 * i]), low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<BYTE>(high << 4 | low);
  }
  return true;
}

// Reverses the four bytes: 0x11223344 becomes 0x44332211.
DWORD ByteSwap32(DWORD value) {
  return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

MachineIdentity QueryMachineIdentity(std::size_t firstChars) {
  // At least one element is allocated even for firstChars 0, because first.back() below needs one.
  std::vector<char16_t> first(std::max<std::size_t>(firstChars, 1), 0);
  char16_t second[kSignerTextChars] = {};
  DWORD haveSecond = 0;
  QueryBaseLibraryObjectPair(first.data(), static_cast<DWORD>(first.size()), second, &haveSecond);
  // Both buffers get a zero in their last place, so building strings from them stops inside the
  // buffer even if the text filled it.
  first.back() = 0;
  second[kSignerTextChars - 1] = 0;
  MachineIdentity identity;
  identity.first = first.data();
  if (haveSecond != 0) identity.second = std::u16string(second);
  return identity;
}

std::u16string GetFileVersionString(LPCWSTR file) {
  DWORD ms = 0, ls = 0;
  if (file == nullptr || !GetFileVersion(file, &ms, &ls)) return {};
  char text[64];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
  return winsim::Utf8ToUtf16(text);
}

// ---- The feature library ----

bool VyxFeatureLib::Load(LPCWSTR folder) {
  // A second Load succeeds at once and ignores its folder; Unload must come first to switch to
  // another library.
  if (Bound()) return true;
  if (folder == nullptr) return false;
  std::u16string path(folder);
  if (path.size() > kFolderChars) path.resize(kFolderChars);
  path += u"\\";
  path += kVyxFeatureLibraryFileName;
  HMODULE module = LoadModuleTrusted(path.c_str());
  if (module == nullptr) return false;
  auto initialise = reinterpret_cast<VyxFeaturesInitializeFn>(GetProcAddress(module, "TarnFeaturesInitialize"));
  VyxFeatureTable table{};
  // The size has to be filled in before the call, since the table is handed to the library's
  // initialiser with it.
  table.size = sizeof table;
  // The chain stops at the first failed step, and each failure ends as handle 0: no export, a
  // negative status, or no create entry. One test below then covers them all and releases the
  // module.
  const VyxHandle handle =
      initialise != nullptr && initialise(&table) >= 0 && table.create != nullptr ? table.create() : 0;
  if (handle == 0) {
    FreeLibrary(module);
    return false;
  }
  // The members are set after the last step that can fail, so a non-zero handle implies a loaded
  // module and a filled table.
  module_ = module;
  table_ = table;
  handle_ = handle;
  return true;
}

// The order matters: the object is destroyed through a function inside the module, so the module
// must still be loaded then. Resetting the members makes a second call, such as the destructor's,
// do nothing.
void VyxFeatureLib::Unload() {
  if (handle_ != 0 && table_.destroy != nullptr) table_.destroy(handle_);
  handle_ = 0;
  table_ = VyxFeatureTable{};
  if (module_ != nullptr) FreeLibrary(module_);
  module_ = nullptr;
}

DWORD VyxFeatureLib::Number1() const { return handle_ != 0 && table_.number1 != nullptr ? table_.number1(handle_) : 0; }
DWORD VyxFeatureLib::Number2() const { return handle_ != 0 && table_.number2 != nullptr ? table_.number2(handle_) : 0; }
// This wrapper and the five after it report a missing object or table entry as -1, so callers need
// a single test for negative values.
LONG VyxFeatureLib::FeaturesFromFile(LPCWSTR path, BYTE** data, DWORD* length) const {
  return handle_ != 0 && table_.featuresFromFile != nullptr ? table_.featuresFromFile(handle_, path, data, length) : -1;
}
LONG VyxFeatureLib::FeaturesFromBuffer(const BYTE* buffer, DWORD size, BYTE** data, DWORD* length) const {
  return handle_ != 0 && table_.featuresFromBuffer != nullptr
             ? table_.featuresFromBuffer(handle_, buffer, size, data, length)
             : -1;
}
LONG VyxFeatureLib::FeaturesFromObject(void* object, BYTE** data, DWORD* length) const {
  return handle_ != 0 && table_.featuresFromObject != nullptr ? table_.featuresFromObject(handle_, object, data, length)
                                                              : -1;
}
LONG VyxFeatureLib::DigestFromFile(LPCWSTR path, BYTE* digest) const {
  return handle_ != 0 && table_.digestFromFile != nullptr ? table_.digestFromFile(handle_, path, digest) : -1;
}
LONG VyxFeatureLib::DigestFromBuffer(const BYTE* buffer, DWORD size, BYTE* digest) const {
  return handle_ != 0 && table_.digestFromBuffer != nullptr ? table_.digestFromBuffer(handle_, buffer, size, digest)
                                                            : -1;
}
LONG VyxFeatureLib::DigestFromObject(void* object, BYTE* digest) const {
  return handle_ != 0 && table_.digestFromObject != nullptr ? table_.digestFromObject(handle_, object, digest) : -1;
}

// ---- Request ----

namespace VyxQuery {

// Header lines are "name=value" ended by "\r\n". The "m2" line is left out altogether when there
// is no second machine value, which differs from sending it empty.
bool WriteHeader(const VyxRequestValues& values, ByteBuffer* out) {
  std::u16string text = u"et=1\r\nmid=" + values.machineId + u"\r\nproduct=" + values.product + u"\r\ncombo=" +
                        values.combo + u"\r\nversion=" + values.version + u"\r\nappext=" + values.appExt + u"\r\n";
  if (values.secondMachineValue) text += u"m2=" + *values.secondMachineValue + u"\r\n";
  return out->Append(winsim::Utf16ToUtf8(text));
}

// Stops at the first field that fails but still ends the line, so on false the buffer holds a
// partial sample. The caller must throw it away, as BuildRequest does.
bool WriteSample(const VyxQuerySession& session, VyxSampleRecord* record, int index, const VyxExtraDigest* extra,
                 ByteBuffer* out) {
  bool ok = out->Append("sample_" + std::to_string(index) + "=");
  for (std::size_t field = 0; ok && field < std::size(kFieldWriters); ++field) {
    // The SHA-1 field goes in just before table entry 9; if it fails, that entry is skipped.
    if (field == 9) ok = WriteFieldSha1Extra(session, record, extra, out);
    if (ok) ok = kFieldWriters[field](session, record, out);
  }
  const bool ended = out->Append("\r\n");
  return ok && ended;
}

bool BuildRequest(const VyxQuerySession& session, VyxSampleRecord* records, DWORD count, const DWORD* redirection,
                  const VyxExtraDigest* extra) {
  ByteBuffer request;
  // The limit keeps count * 8192 from overflowing, with a factor of two to spare.
  if (count > std::numeric_limits<std::size_t>::max() / kSampleCapacity / 2 ||
      !request.Reserve(static_cast<std::size_t>(count) * kSampleCapacity))
    return false;
  const bool header = WriteHeader(session.values, &request);
  int written = 0;
  for (DWORD i = 0; i < count; ++i) {
    // Each sample is built in its own buffer and added to the request once complete, so a failed
    // one leaves no fragment there.
    ByteBuffer sample;
    if (!sample.Reserve(kSampleCapacity)) return false;
    bool ok = false;
    {
      // The scope covers just the writing of this sample, where the library may open the record's
      // file, and ends before the next record with its own setting.
      RedirectionOffScope redirected(redirection != nullptr && redirection[i] != 0);
      // The number sent is the count written so far, not the record's index. If the second of
      // three records fails, the first and third go out as sample_0 and sample_1, so results can
      // stand at a lower position than their records.
      ok = WriteSample(session, &records[i], written, extra != nullptr ? &extra[i] : nullptr, &sample);
    }
    if (!ok) {
      records[i].status |= kVyxStatusNotSent;
      continue;
    }
    if (!request.Append(sample.Data(), sample.Length())) {
      records[i].status |= kVyxStatusNotSent;
      return false;
    }
    ++written;
  }
  // The header's result is looked at after the loop, so records that could not be written have
  // their status bit even when the request is given up.
  if (!header || written == 0) return false;
  return Send(session, request);
}

bool Send(const VyxQuerySession& session, const ByteBuffer& request) {
  ByteBuffer framed;
  // A capacity below 4 would make the subtraction further down wrap to a huge room for the
  // compressor.
  if (request.Capacity() < 4 || !framed.Reserve(request.Capacity())) return false;
  // The length in front is that of the unpacked text, not of the compressed bytes. These writes
  // bypass Append, so framed.Length() stays 0 and the size sent is packed + 4.
  PutBig(framed.Data(), static_cast<DWORD>(request.Length()));
  unsigned long packed = static_cast<unsigned long>(request.Capacity() - 4);
  if (BaseCompress(framed.Data() + 4, &packed, request.Data(), static_cast<unsigned long>(request.Length())) != 0 ||
      packed > request.Capacity() - 4) {
    *session.lastError = kVyxErrorSend;
    return false;
  }
  if (session.comm->Send(framed.Data(), static_cast<DWORD>(packed + 4)) < 0) {
    *session.lastError = kVyxErrorSend;
    return false;
  }
  return true;
}

// ---- Answer ----

bool ParseAnswer(const VyxQuerySession& session, const BYTE* bytes, std::size_t length) {
  // Splits the bytes at "=" and "\n", and hands over the tokens at each "\r\n". "errno=0\r\n"
  // gives "errno" and "0". A "\r" without "\n" after it is ordinary text, and an "=" splits
  // wherever it stands in the line.
  std::vector<std::string> tokens;
  std::string token;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = static_cast<char>(bytes[i]);
    if (c == '\r' && i + 1 < length && bytes[i + 1] == '\n') {
      tokens.push_back(std::move(token));
      token.clear();
      ++i;
      // The first refused line ends the parsing, but results of earlier lines stay in
      // session.results.
      if (!TakeLine(session, tokens)) return false;
      tokens.clear();
    } else if (c == '=' || c == '\n') {
      tokens.push_back(std::move(token));
      token.clear();
    } else {
      token += c;
    }
  }
  return true;  // what follows the last "\r\n" is not a line
}

// The position is a quick first guess that misses once a record was left out of the request; the
// search then finds the result by MD5. The pointer refers into the vector, so it is valid until
// the vector changes.
const VyxQueryResult* FindResult(const std::vector<VyxQueryResult>& results, const VyxSampleRecord& record,
                                 DWORD index) {
  if (index < results.size() && std::memcmp(results[index].md5, record.md5, sizeof record.md5) == 0)
    return &results[index];
  for (const VyxQueryResult& result : results)
    if (std::memcmp(result.md5, record.md5, sizeof record.md5) == 0) return &result;
  return nullptr;
}

bool CopyResults(const std::vector<VyxQueryResult>& results, VyxSampleRecord* records, DWORD count) {
  for (DWORD i = 0; i < count; ++i) {
    VyxSampleRecord& record = records[i];
    // A record that was never sent has no answer to expect, so it keeps its old values instead of
    // failing the copy.
    if ((record.status & kVyxStatusNotSent) != 0) continue;
    const VyxQueryResult* result = FindResult(results, record, i);
    // Records before this one have already been overwritten when this returns false.
    if (result == nullptr) return false;
    record.level = result->level;
    record.subLevel = result->subLevel;
    record.value = result->value;
    ReplaceText(&record.firstText, result->firstText);
    ReplaceText(&record.secondText, result->secondText);
    ReplaceText(&record.thirdText, result->thirdText);
  }
  return true;
}

bool SendAndParse(const VyxQuerySession& session, VyxSampleRecord* records, DWORD count, bool copy) {
  std::vector<BYTE> answer(kVyxAnswerBufferSize, 0);
  // In and out value: the buffer's room going in, the bytes received coming out.
  DWORD size = kVyxAnswerBufferSize;
  if (session.comm->Receive(answer.data(), &size) < 0) return false;
  // The library says how much it wrote; a claim outside the buffer or without a length is refused.
  if (size < 4 || size > kVyxAnswerBufferSize) return false;
  const DWORD announced = GetBig(answer.data());
  // The announced length comes from the answer itself, so it is bounded before it decides how much
  // memory to allocate.
  if (announced > kVyxMaxAnswerText) return false;
  std::vector<BYTE> text;
  try {
    text.assign(static_cast<std::size_t>(announced) + 8, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The announced length is the most that may be unpacked, not an exact demand: with 100 announced
  // and 90 unpacked, the 90 bytes are parsed.
  unsigned long unpacked = announced;
  if (BaseDecompress(text.data(), &unpacked, answer.data() + 4, size - 4) != 0 || unpacked > announced) return false;
  if (!ParseAnswer(session, text.data(), unpacked)) return false;
  if (copy) return CopyResults(*session.results, records, count);
  // Without copying, the records stay untouched, but the call still requires a result for each
  // record that was sent.
  for (DWORD i = 0; i < count; ++i)
    if ((records[i].status & kVyxStatusNotSent) == 0 && FindResult(*session.results, records[i], i) == nullptr)
      return false;
  return true;
}

}  // namespace VyxQuery

}  // namespace pellan3
