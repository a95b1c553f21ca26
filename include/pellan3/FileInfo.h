// The file facts of one scan item: the file record (FileRecord) that the controller, the dispatch
// scripts and the engines share, the field-by-field view IFileInfo and the whole-record view
// IDeepFileInfo (both on one object). Not locked: one item is worked on by one thread at a time;
// the object's reference count is interlocked.
//
// The record is handed between modules (enumerator plug-ins, the cloud library, uploaders), so its
// field order is fixed. Texts and pointers are native-sized and fields naturally aligned, so the
// size field holds sizeof(FileRecord); the 32-bit layout's offsets are named beside each field.
#pragma once

#include <initializer_list>

#include "pellan3/BstrField.h"
#include "pellan3/DsUnknown.h"
#include "winsim/guid.h"
#include "winsim/oleaut.h"
#include "winsim/types.h"

namespace pellan3 {

inline constexpr IID IID_IFileInfo = winsim::MakeGuid("{136209A7-BE76-43FC-B8A3-81817CB6F5A5}");
inline constexpr IID IID_IDeepFileInfo =
    winsim::MakeGuid("{AC99FE22-D4B5-439B-AEBA-7405818EDD8D}");

// Digest kinds of IFileInfo::SetBytes and IFileInfo::GetDigest.
inline constexpr DWORD kDigestMd5 = 1;     // 16 bytes
inline constexpr DWORD kDigestSha1 = 2;    // 20 bytes (SetBytes: SHA-1 and SHA-256 together, 52)
inline constexpr DWORD kDigestSha256 = 3;  // 32 bytes

// File kinds (field 0x4C) that mark a large file, which has no file digests.
inline constexpr DWORD kFileKindLarge = 9;
inline constexpr DWORD kFileKindLargeAlt = 13;

// Item flags (field 0xB4) with a meaning for everyone.
inline constexpr DWORD kItemFlagSkipItemCache = 0x8;
inline constexpr DWORD kItemFlagPastRedirection = 0x1000;

// The file record. A new record is all zero except size, index (-1) and security level (-1); it
// owns its seven texts and frees them when destroyed. "value" fields belong to the engines and
// scripts that set them; the controller only copies them.
struct FileRecord {
  DWORD size = sizeof(FileRecord);  // 0x00
  DWORD unused04 = 0;               // 0x04
  DWORD changeStamp = 0;            // 0x08: the item cache keeps an answer while this is unchanged
  BSTR path = nullptr;              // 0x0C
  LONG index = -1;                  // 0x10: place in an engine batch, -1 outside one
  DWORD executableMark = 0;         // 0x14: non-zero a program file, 0 a script (slot 11)
  DWORD cacheFlags = 0;             // 0x18: 0x2 lets the item cache keep the record
  DWORD value1C = 0;                // 0x1C
  DWORD value20 = 0;                // 0x20
  BYTE unused24[8] = {};            // 0x24
  DWORD answer = 0;                 // 0x2C: cloud answer field, 0 = no answer yet (slots 48, 49)
  DWORD value30 = 0;                // 0x30: exclusion mark; 0 makes the upload review stricter
  DWORD unused34 = 0;               // 0x34
  ULONGLONG fileSize = 0;           // 0x38: bytes, 0 = not known (slots 28, 29)
  ULONGLONG value40 = 0;            // 0x40 (slots 50, 51)
  DWORD value48 = 0;                // 0x48 (slots 52, 53)
  DWORD fileKind = 0;               // 0x4C: 9 and 13 mark a large file (slots 44, 45)
  BYTE unused50[16] = {};           // 0x50
  DWORD value60 = 0;                // 0x60 (slots 46, 47)
  DWORD value64 = 0;                // 0x64 (slots 32, 33)
  DWORD value68 = 0;                // 0x68 (slots 34, 35)
  DWORD value6C = 0;                // 0x6C (slots 36, 37)
  DWORD value70 = 0;                // 0x70 (slots 38, 39)
  DWORD uploadFlag = 0;             // 0x74: 0x1 upload wanted; high 16 bits the upload flag sent
  DWORD value78 = 0;                // 0x78 (slots 42, 43)
  signed char securityLevel = -1;   // 0x7C: 70 and above judged, -1 no answer (slots 12, 13)
  BYTE md5[16] = {};                // 0x7D
  BYTE unused8D[3] = {};            // 0x8D
  BSTR text90 = nullptr;            // 0x90 (slots 20, 21)
  BSTR taggedDigests = nullptr;     // 0x94: "<sha1>..</sha1><sha256>..</sha256>" (slots 22, 23)
  BSTR answerText = nullptr;        // 0x98: the text a cloud answer leaves (slots 18, 19)
  SHORT result = 0;                 // 0x9C: filled by a cloud answer beside the level (14, 15)
  WORD unused9E = 0;                // 0x9E
  BSTR textA0 = nullptr;            // 0xA0 (slots 16, 17)
  BSTR textA4 = nullptr;            // 0xA4: the file's virus-name text (slots 24, 25)
  DWORD valueA8 = 0;                // 0xA8 (slots 54, 55)
  DWORD recordStore = 0;            // 0xAC: trust value handed on by the item cache / record store
  BSTR taggedInfo2 = nullptr;       // 0xB0: query extension fields; cloud extra-information XML (26, 27)
  DWORD itemFlags = 0;              // 0xB4 (slots 56, 57)

  FileRecord() = default;
  ~FileRecord() { FreeTexts(); }
  FileRecord(const FileRecord&) = delete;
  FileRecord& operator=(const FileRecord&) = delete;

  // Frees each text that is set and leaves it null.
  void FreeTexts() {
    for (BSTR* field : {&path, &text90, &taggedDigests, &answerText, &textA0, &textA4, &taggedInfo2}) {
      SysFreeString(*field);
      *field = nullptr;
    }
  }
  // Replaces the outgoing query text (field 0xB0) with a copy of `text` (null stays null). False
  // when memory runs out. Other texts: ReplaceBstrField(&record.field, text).
  bool SetQueryText(LPCWSTR text) { return ReplaceBstrField(&taggedInfo2, text); }
};

// IFileInfo: the record field by field. Setters answer S_OK (text setters E_OUTOFMEMORY when the
// copy cannot be made); text getters answer the text owned
// by the record, the empty text for a null field (never null); value getters answer the field.
struct IFileInfo : IDsUnknown {
  // 0: IUnknown and IFileInfo give this interface, IDeepFileInfo the second one; E_NOINTERFACE.
  // 3, 4 (SetProperty, GetProperty): E_NOTIMPL.
  // 5: copies `size` bytes: kind 1 into the MD5 (at most 16), kind 2 into the SHA-1 and SHA-256
  // caches together (at most 52); E_INVALIDARG for a null buffer or a larger size; E_NOTIMPL for
  // other kinds.
  virtual HRESULT SetBytes(DWORD kind, const void* buffer, DWORD size) = 0;
  // 6: the digest of `kind` (1 MD5, 2 SHA-1, 3 SHA-256) into buffer; *size becomes the digest's
  // size. S_OK; E_OUTOFMEMORY (0x8007000E) when *size is too small; E_FAIL for SHA-256 when the
  // tagged text has no "sha256" element; E_INVALIDARG for null arguments; E_NOTIMPL other kinds.
  virtual HRESULT GetDigest(DWORD kind, void* buffer, DWORD* size) = 0;
  // 7: the path (0x0C).
  virtual LPCWSTR GetPath() = 0;
  // 8, 9: the snapshot flag (object field).
  virtual HRESULT SetSnapshotFlag(DWORD flag) = 0;
  virtual DWORD GetSnapshotFlag() = 0;
  // 10: answers 0.
  virtual HRESULT Reserved10() = 0;
  // 11: the executable mark (0x14): non-zero for a file uploaded as a "specimen" and examined by
  // the local model engine, 0 for one uploaded as a "script" and taken by the script engine.
  virtual DWORD GetExecutableMark() = 0;
  // 12, 13: the security level (0x7C); the getter sign-extends (-1 = none).
  virtual HRESULT SetSecLevel(LONG level) = 0;
  virtual LONG GetSecLevel() = 0;
  // 14, 15: the 16-bit result (0x9C); the getter sign-extends.
  virtual HRESULT SetResult(LONG value) = 0;
  virtual LONG GetResult() = 0;
  // 16-27: texts.
  virtual HRESULT SetTextA0(LPCWSTR text) = 0;      // 16
  virtual LPCWSTR GetTextA0() = 0;                  // 17
  virtual HRESULT SetAnswerText(LPCWSTR text) = 0;  // 18: the cloud answer's text 0x98
  virtual LPCWSTR GetAnswerText() = 0;              // 19
  virtual HRESULT SetText90(LPCWSTR text) = 0;      // 20
  virtual LPCWSTR GetText90() = 0;                  // 21
  virtual HRESULT SetTaggedInfo(LPCWSTR text) = 0;  // 22: tagged digest text 0x94
  virtual LPCWSTR GetTaggedInfo() = 0;              // 23
  virtual HRESULT SetVirusName(LPCWSTR text) = 0;  // 24: the file's virus-name text 0xA4
  virtual LPCWSTR GetVirusName() = 0;              // 25
  virtual HRESULT SetTaggedInfo2(LPCWSTR text) = 0; // 26: second tagged text 0xB0
  virtual LPCWSTR GetTaggedInfo2() = 0;             // 27
  // 28, 29: file size (0x38), set as two halves, low first.
  virtual HRESULT SetFileSize(DWORD low, DWORD high) = 0;
  virtual ULONGLONG GetFileSize() = 0;
  // 30-49: 32-bit fields.
  virtual HRESULT SetValue30(DWORD value) = 0;  // 30: exclusion mark 0x30
  virtual DWORD GetValue30() = 0;               // 31
  virtual HRESULT SetValue64(DWORD value) = 0;  // 32
  virtual DWORD GetValue64() = 0;               // 33
  virtual HRESULT SetValue68(DWORD value) = 0;  // 34
  virtual DWORD GetValue68() = 0;               // 35
  virtual HRESULT SetValue6C(DWORD value) = 0;  // 36
  virtual DWORD GetValue6C() = 0;               // 37
  virtual HRESULT SetValue70(DWORD value) = 0;  // 38
  virtual DWORD GetValue70() = 0;               // 39
  virtual HRESULT SetUploadFlag(DWORD value) = 0;  // 40: 0x74
  virtual DWORD GetUploadFlag() = 0;               // 41
  virtual HRESULT SetValue78(DWORD value) = 0;     // 42
  virtual DWORD GetValue78() = 0;                  // 43
  virtual HRESULT SetFileKind(DWORD kind) = 0;     // 44: 0x4C
  virtual DWORD GetFileKind() = 0;                 // 45
  virtual HRESULT SetValue60(DWORD value) = 0;     // 46
  virtual DWORD GetValue60() = 0;                  // 47
  virtual HRESULT SetAnswer(DWORD value) = 0;      // 48: 0x2C
  virtual DWORD GetAnswer() = 0;                   // 49
  // 50, 51: the 64-bit field 0x40, set as two halves, read through *value (8 bytes).
  virtual HRESULT SetValue40(DWORD low, DWORD high) = 0;
  virtual HRESULT GetValue40(ULONGLONG* value) = 0;
  virtual HRESULT SetValue48(DWORD value) = 0;     // 52
  virtual DWORD GetValue48() = 0;                  // 53
  virtual HRESULT SetValueA8(DWORD value) = 0;     // 54
  virtual DWORD GetValueA8() = 0;                  // 55
  virtual HRESULT SetItemFlags(DWORD flags) = 0;   // 56: 0xB4
  virtual DWORD GetItemFlags() = 0;                // 57
  // 58, 59: the pre-snapshot level (object field, signed 8-bit; the getter sign-extends).
  virtual HRESULT SetOriginalLevel(LONG level) = 0;
  virtual LONG GetOriginalLevel() = 0;
  // 60, 61: the cloud answer's second value (object field, signed 8-bit; the getter sign-extends;
  // -1 until set).
  virtual HRESULT SetSecondLevel(LONG level) = 0;
  virtual LONG GetSecondLevel() = 0;
};

// IDeepFileInfo: the record as a whole, on the same object and reference count.
struct IDeepFileInfo : IDsUnknown {
  // 3, 4 (SetProperty, GetProperty): E_NOTIMPL.
  // 5: destroys the owned record and owns `record` instead (ownership passes); S_OK.
  virtual HRESULT SetRecord(FileRecord* record) = 0;
  // 6: the owned record (no copy; valid while the object lives), null when none was given.
  virtual FileRecord* GetRecord() = 0;
  // 7: snapshot flag 1 and pre-snapshot level = the record's security level; S_OK.
  virtual HRESULT SnapshotLevel() = 0;
};

}  // namespace pellan3
