// The rule functions: the file judgements that the dispatch scripts, the controller and the
// engines share (protected system file, mis-kill white list, trusted file, trusted signer, smart
// cache). One object serves many threads at once; every implementation must be safe for
// concurrent calls. Slots count from 0 with QueryInterface first.
#pragma once

#include "pellan3/CloudLibrary.h"
#include "pellan3/DsUnknown.h"
#include "winsim/guid.h"
#include "winsim/types.h"

namespace pellan3 {

struct IDSScanResultItem;

// The item digest the host table offers (item, out 16-byte digest, text buffer, capacity):
// non-zero when made. Supplied by the engine's entry-point module to the objects that key items
// by it (the rule functions, the record-store binding).
using ItemDigestFunction = BOOL (*)(IDSScanResultItem* item, BYTE* digest, LPWSTR text, DWORD capacity);

inline constexpr IID IID_IRuleFunc = winsim::MakeGuid("{88A61AC6-1670-4CC6-9B44-DFA92188DB64}");

// Answers of the judgements: S_OK (0) = yes, S_FALSE (1) = no, E_FAIL (0x80004005) = cannot tell
// (the cloud library, the entry or the handle that decides is missing).
// Out kinds of the composite judgement (QueryCloudA / QueryCloudB).
inline constexpr DWORD kRuleKindTrustedBySignature = 1;  // trusted (white list, trust, verdict)
inline constexpr DWORD kRuleKindSystemFile = 2;           // a system file by name

struct IRuleFunc : IDsUnknown {
  // 0: IUnknown and IRuleFunc give the object with a reference added; E_NOINTERFACE otherwise.
  // 1, 2: AddRef / Release; the last Release unbinds and destroys the object.
  // 3, 4 (SetProperty, GetProperty): E_NOTIMPL.
  // 5: system or white-listed file by the mis-kill library: S_OK yes, S_FALSE no, E_FAIL when
  //    not bound or not answerable.
  virtual HRESULT IsSystemOrWhiteFile(LPCWSTR path, DWORD a, DWORD b) = 0;
  // 6: S_FALSE when the file itself is a system file; S_OK when a system file of the same name
  //    lies in the system folders (its path copied into `buffer` of `bufferBytes` bytes when
  //    given); S_FALSE when none; E_FAIL when not bound, in compatibility mode, for an empty path,
  //    without the mis-kill entry, or for an extension other than .dll / .drv unless
  //    `anyExtension`.
  virtual HRESULT IsSystemDllOrDriver(LPCWSTR path, LPWSTR buffer, DWORD bufferBytes,
                                      DWORD anyExtension) = 0;
  // 7: "SmartIsFileInXD" (cache, path, found) on the smart cache: S_OK after the call (whatever
  //    it answered; *found is the library's); E_FAIL when not bound, the smart cache is disabled
  //    or closed, or the entry is missing.
  virtual HRESULT IsFileInXD(LPCWSTR path, DWORD* found) = 0;
  // 8: "SmartIsMD5FileInXD" (cache, digest, found, context): as slot 7.
  virtual HRESULT IsMd5InXD(const BYTE* digest, DWORD* found, void* context) = 0;
  // 9: trust of a package or large-file item: S_OK with *trusted 1 when the cloud library trusts
  //    it; E_INVALIDARG without enumeration item; E_FAIL for another item or a failed check.
  //    `reserved1` and `reserved2` are not read.
  virtual HRESULT CheckFileTrust(IDSScanResultItem* item, DWORD* trusted, ULONG_PTR reserved1,
                                 ULONG_PTR reserved2) = 0;
  // 10: the composite judgement for a scan-result item: S_OK trusted (*kind says why), S_FALSE
  //     not trusted, E_FAIL when not bound or not answerable.
  virtual HRESULT QueryCloudA(IDSScanResultItem* item, DWORD* kind) = 0;
  // 11: the composite judgement for a path: as slot 10; E_INVALIDARG for a null path.
  virtual HRESULT QueryCloudB(LPCWSTR path, DWORD level, DWORD attributes, DWORD signerCheck,
                              DWORD* kind) = 0;
  // 12: S_OK when the cloud library trusts the file; S_FALSE when not, when the attributes (not
  //     0xFFFFFFFF) have both low bits set, or without the entry; E_FAIL for a null path or
  //     when not bound.
  virtual HRESULT GetFileTrustState(LPCWSTR path, DWORD attributes) = 0;
  // 13: S_OK when the file name is protected by Windows file protection in one of the system
  //     folders; S_FALSE otherwise (also without "SfcIsFileProtected").
  virtual HRESULT IsInSystemFolder(LPCWSTR name) = 0;
  // 14: "SmartCacheDelFiles" (cache, callback, context): S_OK after the call; S_FALSE when not
  //     available (as slot 7).
  virtual HRESULT DeleteCachedFiles(SmartCacheFileCallback callback, void* context) = 0;
  // 15: S_OK when the file's signer name or its signer certificate's thumbprint is on the cloud
  //     library's signature list; S_FALSE otherwise.
  virtual HRESULT CheckSigner(LPCWSTR path) = 0;
  // 16: the deep-scan library's entry 79 through the group manager; 0 without it.
  virtual ULONG_PTR CallGroupEntry79(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c) = 0;
  // 17: S_OK when the item digest (16 bytes into `digest`, key text into `text` of `capacity`
  //     characters) was made; S_FALSE otherwise.
  virtual HRESULT GetItemDigest(IDSScanResultItem* item, BYTE* digest, LPWSTR text,
                                DWORD capacity) = 0;
  // 18: the deep-scan library's entry 59 through the group manager: S_OK when it answers
  //     non-zero; S_FALSE when it answers 0 or is missing.
  virtual HRESULT CallGroupEntry59(ULONG_PTR a, ULONG_PTR b) = 0;
};

}  // namespace pellan3
