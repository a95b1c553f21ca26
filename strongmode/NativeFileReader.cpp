/*
 * Collects what a script asks about a file or a kernel memory range into one ReadState, then turns
 * that state into Lua tables. ScriptReadFile checks the arguments, allocates the state and passes
 * it to ReadFileMode or ReadMemoryMode, which open the source and run the wanted passes over it.
 * File passes share one file position, so the content, MD5 and signer passes are each followed by
 * a rewind. A source that cannot be opened raises no script error: the state keeps its initial
 * values, and PushFileReadResult reports opening and PE acceptance as separate flags.
 */
#include "strongmode/NativeFileReader.h"

#include <cstring>
#include <new>
#include <vector>

#include "core/FileFacts.h"
#include "core/Fsapi.h"
#include "core/FsapiBinding.h"
#include "core/HexText.h"
#include "repair/EngineHost.h"
#include "repair/MemoryStreams.h"
#include "repair/PeDebugInfo.h"
#include "repair/ServiceValues.h"
#include "strongmode/NativeArguments.h"
#include "strongmode/ScriptBuffer.h"
#include "winsim/file.h"
#include "winsim/handle.h"

namespace pellan3 {

namespace {

// Size of one section header in the PE format, and so the stride through ReadState::sections.
constexpr std::size_t kSectionHeaderSize = 40;

// What one call found.
struct ReadState {
  PeInfoRecord record{};
  // Stays zero unless a hash pass fills it, so an MD5 asked for in memory mode is reported as zero
  // bytes.
  BYTE digest[16] = {};
  char16_t signer[kSignerNameChars] = {};
  std::vector<std::uint8_t> content;
  std::vector<std::uint8_t> sections;
  DWORD sectionCount = 0;
  DWORD debugFlag = 0;
  // Result of the guarded PE reader; only the value 1 lets the PE fields into the result table.
  // Stays 0 when the PE pass is skipped.
  int accepted = 0;
  // Set as soon as the source opens and kept even if the PE pass then rejects it, so the script
  // can tell a missing file from one that is no image.
  bool opened = false;
};

// The whole file in one read when its size is 1 to kScriptReadFileMaxContent bytes.
template <class SizeFn, class ReadFn>
void ReadWholeFile(std::vector<std::uint8_t>* content, SizeFn size, ReadFn read) {
  const DWORD length = size();
  // The upper limit also catches a failed size query: GetFileSize then returns 0xFFFFFFFF, far
  // above 0x16FFFFF.
  if (length == 0 || length > kScriptReadFileMaxContent) return;
  std::vector<std::uint8_t> buffer;
  // The buffer can reach about 24 MB, so running out of memory is treated like an unreadable file:
  // the content stays empty and the other passes still run.
  try {
    buffer.resize(length);
  } catch (const std::bad_alloc&) {
    return;
  }
  DWORD got = 0;
  if (!read(buffer.data(), length, &got)) return;
  // A short read keeps only the bytes that arrived: with a length of 1000 and got of 600, the
  // content is 600 bytes rather than 600 plus zero padding.
  buffer.resize(got);
  *content = std::move(buffer);
}

DWORD AccessLibraryFileSize(HANDLE file) {
  using GetFileSizeFn = DWORD (*)(HANDLE, DWORD*);
  // The library's entry is looked up on each call; when the lookup gives null, the Windows call is
  // used on the same handle.
  if (auto entry = reinterpret_cast<GetFileSizeFn>(FsapiGetFunction(kFsapiGetFileSize))) return entry(file, nullptr);
  return GetFileSize(file, nullptr);
}

// Gives SetFilePointer the PeSeekFn form, so that ReadThroughHandle can choose between it and
// FsapiSetFilePointer by pointer.
DWORD PlainSetFilePointer(HANDLE file, LONG distance, LONG* high, DWORD method) {
  return SetFilePointer(file, distance, high, method);
}

// Paths 0 and 1: a file handle with the path's read and seek operations.
void ReadThroughHandle(HANDLE file, bool accessLibrary, bool skipPe, bool wantMd5, bool wantSigner, bool wantContent,
                       ReadState* s) {
  const PeReadFn read = accessLibrary ? &FsapiReadFile : &ReadFile;
  const PeSeekFn seek = accessLibrary ? &FsapiSetFilePointer : &PlainSetFilePointer;
  // Distance 0 with method 0 means the start of the file. A pass leaves the position wherever its
  // reads ended, and without this the next one would begin there.
  auto rewind = [&] { seek(file, 0, nullptr, 0); };
  if (wantContent) {
    ReadWholeFile(
        &s->content, [&] { return accessLibrary ? AccessLibraryFileSize(file) : GetFileSize(file, nullptr); },
        [&](void* buffer, DWORD n, DWORD* got) { return read(file, buffer, n, got, nullptr) != 0; });
    rewind();
  }
  if (wantMd5) {
    IBaseHash* hash = nullptr;
    if (CreateHashObject(&hash)) {
      DWORD size = sizeof(s->digest);
      // The last argument tells the hash object which kind of handle it has, which must agree with
      // the path that opened the file.
      hash->HashHandle(file, 1, 0, s->digest, &size, accessLibrary ? 1 : 0);
      hash->Release();
    }
    rewind();
  }
  FileHandleSource source(file, read, seek);
  if (wantSigner) {
    ReadFileSignerName(source, s->signer);
    rewind();
  }
  // The PE pass comes last, so nothing needs the position afterwards and there is no rewind.
  if (!skipPe) s->accepted = ReadPeDebugInfoGuarded(source, &s->record, &s->debugFlag, &s->sectionCount, &s->sections);
}

// Same passes in the same order as ReadThroughHandle, but through the engine host's own file
// object, which the Windows and access library calls are not given.
void ReadThroughEngineHost(EngineHostFile* file, bool skipPe, bool wantMd5, bool wantSigner, bool wantContent,
                           ReadState* s) {
  auto rewind = [&] { EngineHost_SetFilePointer(file, 0, nullptr, 0); };
  if (wantContent) {
    ReadWholeFile(
        &s->content, [&] { return EngineHost_GetFileSize(file, nullptr); },
        [&](void* buffer, DWORD n, DWORD* got) { return EngineHost_ReadFile(file, buffer, n, got, nullptr) != 0; });
    rewind();
  }
  if (wantMd5) {
    EngineHost_GetFileMd5(file, s->digest);
    rewind();
  }
  EngineHostSource source(file);
  if (wantSigner) {
    ReadFileSignerName(source, s->signer);
    rewind();
  }
  if (!skipPe) s->accepted = ReadPeDebugInfoGuarded(source, &s->record, &s->debugFlag, &s->sectionCount, &s->sections);
}

void ReadFileMode(const std::u16string& path, std::int32_t accessPath, bool skipPe, bool wantMd5, bool wantSigner,
                  bool wantContent, ReadState* s) {
  constexpr DWORD kRead = 0x80000000u;
  if (accessPath == 2) {
    EngineHostFile* file =
        EngineHost_CreateFile(path.c_str(), kRead, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == nullptr || file == kInvalidEngineHostFile) return;
    s->opened = true;
    ReadThroughEngineHost(file, skipPe, wantMd5, wantSigner, wantContent, s);
    EngineHost_CloseHandle(file);
    return;
  }
  // An unknown access path opens nothing, so the script gets a table whose opened flag is false
  // instead of an error.
  if (accessPath != 0 && accessPath != 1) return;
  const bool accessLibrary = accessPath == 1;
  Wow64FsRedirectionGuard guard;
  // Redirection matters only while the path is resolved to a file. It is turned off just for the
  // open and restored before the reads and before the early return, so later file calls on this
  // thread see the usual view.
  DisableWow64FsRedirection(&guard);
  HANDLE file = accessLibrary ? FsapiCreateFile(path.c_str(), kRead, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                FILE_ATTRIBUTE_NORMAL, nullptr)
                              : CreateFileW(path.c_str(), kRead, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr);
  RevertWow64FsRedirection(&guard);
  if (file == INVALID_HANDLE_VALUE || file == nullptr) return;
  s->opened = true;
  ReadThroughHandle(file, accessLibrary, skipPe, wantMd5, wantSigner, wantContent, s);
  // The handle goes back to the same interface that created it.
  if (accessLibrary)
    FsapiCloseHandle(file);
  else
    CloseHandle(file);
}

// Only the PE pass exists for memory; MD5, signer and content keep their initial values here.
void ReadMemoryMode(std::uint64_t address, DWORD size, bool skipPe, ReadState* s) {
  if (address == 0 || size == 0) return;
  KernelMemStream* stream =
      KernelMemStream::Create(size, static_cast<DWORD>(address), static_cast<DWORD>(address >> 32));
  if (stream == nullptr) return;
  s->opened = true;
  if (!skipPe) {
    KernelImageSource source(stream);
    s->accepted = ReadPeDebugInfoGuarded(source, &s->record, &s->debugFlag, &s->sectionCount, &s->sections);
  }
  KernelMemStream::Close(stream);
}

// Copies the bytes out with memcpy because the header lies in a plain byte buffer, where a direct
// 32-bit load could break alignment rules.
std::uint32_t Field32(const std::uint8_t* header, std::size_t offset) {
  std::uint32_t value = 0;
  std::memcpy(&value, header + offset, sizeof(value));
  return value;
}
std::uint16_t Field16(const std::uint8_t* header, std::size_t offset) {
  std::uint16_t value = 0;
  std::memcpy(&value, header + offset, sizeof(value));
  return value;
}

void PushSectionTable(lua_State* L, const ReadState& s) {
  lua::NewTable(L);
  // The count comes from the image and may exceed the headers actually held, so the smaller one
  // wins: a count of 5 with 130 bytes gives 130 / 40 = 3 entries. Keys start at 0, not at Lua's
  // usual 1.
  const std::size_t count = std::min<std::size_t>(s.sectionCount, s.sections.size() / kSectionHeaderSize);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* header = s.sections.data() + i * kSectionHeaderSize;
    native::SetField(L, static_cast<double>(i), [&] {
      lua::NewTable(L);
      // A name of exactly eight characters, such as .textbss, has no terminating zero in the
      // header, so the scan must stop at 8.
      const std::size_t nameLength = strnlen(reinterpret_cast<const char*>(header), 8);
      native::SetField(L, 120, [&] { lua::PushLString(L, reinterpret_cast<const char*>(header), nameLength); });
      // The 32-bit sizes and offsets go to the script as signed values, the counts unsigned.
      constexpr std::pair<int, std::size_t> kSigned[] = {{121, 8}, {123, 12}, {124, 16}, {125, 20}, {126, 24}, {127, 28}};
      for (const auto& field : kSigned) {
        const std::size_t offset = field.second;
        native::SetField(L, field.first, [&] { lua::PushNumber(L, static_cast<std::int32_t>(Field32(header, offset))); });
      }
      native::SetField(L, 128, [&] { lua::PushNumber(L, Field16(header, 32)); });
      native::SetField(L, 129, [&] { lua::PushNumber(L, Field16(header, 34)); });
      // The section's characteristics stay unsigned, so 0xE0000020 reaches the script as
      // 3758096416 and not as a negative number.
      native::SetField(L, 130, [&] { lua::PushNumber(L, Field32(header, 36)); });
    });
  }
}

void PushFileReadResult(lua_State* L, const ReadState& s, bool wantMd5, bool wantSigner) {
  lua::NewTable(L);
  native::SetField(L, 1, [&] { lua::PushBoolean(L, s.accepted == 1); });
  native::SetField(L, 8, [&] { lua::PushBoolean(L, s.opened); });
  // Without an accepted image the record fields are left out altogether, so the script finds nil
  // there, not zeros.
  if (s.accepted == 1) {
    const PeInfoRecord& r = s.record;
    native::SetField(L, 2, [&] { script_int64::Push(L, r.TimeDateStamp); });
    native::SetField(L, 3, [&] { script_int64::Push(L, r.CheckSum); });
    native::SetField(L, 4, [&] { lua::PushBoolean(L, r.IsPe != 0); });
    native::SetField(L, 9, [&] { lua::PushBoolean(L, r.Is64 != 0); });
    native::SetField(L, 5, [&] { native::PushText(L, r.DebugPath); });
    native::SetField(L, 6, [&] { native::PushText(L, r.DebugId); });
    native::SetField(L, 7, [&] {
      // The bound keeps the scan inside the array even if the names fill it without a terminator.
      lua::PushLString(L, r.SectionNames, strnlen(r.SectionNames, sizeof(r.SectionNames)));
    });
    native::SetField(L, 12, [&] { lua::PushBoolean(L, s.debugFlag != 0); });
    native::SetField(L, 13, [&] { lua::PushNumber(L, s.sectionCount); });
    if (!s.sections.empty() && s.sectionCount != 0) native::SetField(L, 14, [&] { PushSectionTable(L, s); });
  }
  if (wantMd5) {
    // Two digits for each of the 16 bytes, plus the terminator.
    char16_t hex[33];
    BytesToHexW(hex, s.digest, sizeof(s.digest));
    native::SetField(L, 10, [&] { native::PushText(L, hex); });
  }
  if (wantSigner) native::SetField(L, 11, [&] { native::PushText(L, s.signer); });
}

}  // namespace

int ScriptReadFile(lua_State* L) {
  if (!native::IsTruth(L, 1)) return lua::RaiseError(L, "error 004");
  const bool memoryMode = native::TruthArgument(L, 1);
  if (memoryMode) {
    if (!native::IsInt64(L, 2) || !native::IsInt64(L, 3)) return lua::RaiseError(L, "error 005");
  } else if (!native::IsText(L, 2) || !native::IsNumber(L, 3)) {
    return lua::RaiseError(L, "error 006");
  }
  // These four are tested in both modes, and all tests come before the allocation, so an argument
  // error leaves nothing to free.
  for (int i = 4; i <= 7; ++i)
    if (!native::IsTruth(L, i)) return lua::RaiseError(L, "error 007");
  const bool skipPe = native::TruthArgument(L, 4);
  const bool wantMd5 = native::TruthArgument(L, 5);
  const bool wantSigner = native::TruthArgument(L, 6);
  const bool wantContent = native::TruthArgument(L, 7);

  ReadState* s = new (std::nothrow) ReadState;
  if (s == nullptr) return 0;
  // Resets the record before any reader runs, since a failed open leaves it untouched and it is
  // still passed on to the push.
  PeInfoRecord::Clear(&s->record);
  if (memoryMode) {
    ReadMemoryMode(native::Int64Argument(L, 2), static_cast<DWORD>(native::Int64Argument(L, 3)), skipPe, s);
  } else {
    ReadFileMode(native::TextArgument(L, 2), native::NumberArgument(L, 3), skipPe, wantMd5, wantSigner, wantContent, s);
  }
  PushFileReadResult(L, *s, wantMd5, wantSigner);
  int results = 1;
  if (wantContent) {
    // An empty file, one over the limit, a failed read and a failed push all give false; field 8
    // of the table still tells whether the file opened.
    if (s->content.empty() || script_buffer::Push(L, s->content.data(), s->content.size()) == 0)
      lua::PushBoolean(L, false);
    results = 2;
  }
  delete s;
  return results;
}

}  // namespace pellan3
