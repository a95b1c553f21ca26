// The neutral part of a file-information test double: every IFileInfo operation answers an empty
// value (setters S_OK, getters 0 or the empty text; the level getters -1 as a new record does).
// Doubles derive from it, add reference counting (StackDouble) and override what their test reads.
// One thread at a time.
#pragma once

#include "pellan3/FileInfo.h"

namespace pellan3::testing {

// Leaves the IUnknown and property slots unanswered, so a double gets those from
// StackDouble<NeutralFileInfo> or writes them itself. Nothing is stored here: a setter's S_OK
// doesn't mean that the matching getter will return the value, and a double that needs a round
// trip must override both.
class NeutralFileInfo : public IFileInfo {
 public:
  HRESULT SetBytes(DWORD, const void*, DWORD) override { return S_OK; }
  // Unlike the setters this one fails, and it leaves the buffer and the size untouched, so a
  // caller can't take unwritten bytes for a digest.
  HRESULT GetDigest(DWORD, void*, DWORD*) override { return E_NOTIMPL; }
  // The text getters answer a literal with static storage: it is never null, needs no freeing and
  // outlives the double.
  LPCWSTR GetPath() override { return u""; }
  HRESULT SetSnapshotFlag(DWORD) override { return S_OK; }
  DWORD GetSnapshotFlag() override { return 0; }
  HRESULT Reserved10() override { return S_OK; }
  DWORD GetExecutableMark() override { return 0; }
  HRESULT SetSecLevel(LONG) override { return S_OK; }
  // -1 keeps "no level yet" apart from a stored level of 0, which the other number getters' 0
  // could not do.
  LONG GetSecLevel() override { return -1; }
  HRESULT SetResult(LONG) override { return S_OK; }
  LONG GetResult() override { return 0; }
  HRESULT SetTextA0(LPCWSTR) override { return S_OK; }
  LPCWSTR GetTextA0() override { return u""; }
  HRESULT SetAnswerText(LPCWSTR) override { return S_OK; }
  LPCWSTR GetAnswerText() override { return u""; }
  HRESULT SetText90(LPCWSTR) override { return S_OK; }
  LPCWSTR GetText90() override { return u""; }
  HRESULT SetTaggedInfo(LPCWSTR) override { return S_OK; }
  LPCWSTR GetTaggedInfo() override { return u""; }
  HRESULT SetVirusName(LPCWSTR) override { return S_OK; }
  LPCWSTR GetVirusName() override { return u""; }
  HRESULT SetTaggedInfo2(LPCWSTR) override { return S_OK; }
  LPCWSTR GetTaggedInfo2() override { return u""; }
  // Both halves are dropped: after SetFileSize(5, 0) GetFileSize still answers 0.
  HRESULT SetFileSize(DWORD, DWORD) override { return S_OK; }
  ULONGLONG GetFileSize() override { return 0; }
  HRESULT SetValue30(DWORD) override { return S_OK; }
  DWORD GetValue30() override { return 0; }
  HRESULT SetValue64(DWORD) override { return S_OK; }
  DWORD GetValue64() override { return 0; }
  HRESULT SetValue68(DWORD) override { return S_OK; }
  DWORD GetValue68() override { return 0; }
  HRESULT SetValue6C(DWORD) override { return S_OK; }
  DWORD GetValue6C() override { return 0; }
  HRESULT SetValue70(DWORD) override { return S_OK; }
  DWORD GetValue70() override { return 0; }
  HRESULT SetUploadFlag(DWORD) override { return S_OK; }
  DWORD GetUploadFlag() override { return 0; }
  HRESULT SetValue78(DWORD) override { return S_OK; }
  DWORD GetValue78() override { return 0; }
  HRESULT SetFileKind(DWORD) override { return S_OK; }
  DWORD GetFileKind() override { return 0; }
  HRESULT SetValue60(DWORD) override { return S_OK; }
  DWORD GetValue60() override { return 0; }
  HRESULT SetAnswer(DWORD) override { return S_OK; }
  DWORD GetAnswer() override { return 0; }
  HRESULT SetValue40(DWORD, DWORD) override { return S_OK; }
  // The value comes back through the pointer, so it is zeroed here; otherwise a caller would read
  // its own uninitialized variable after an S_OK. A null pointer is accepted and also answers
  // S_OK.
  HRESULT GetValue40(ULONGLONG* value) override {
    if (value != nullptr) *value = 0;
    return S_OK;
  }
  HRESULT SetValue48(DWORD) override { return S_OK; }
  DWORD GetValue48() override { return 0; }
  HRESULT SetValueA8(DWORD) override { return S_OK; }
  DWORD GetValueA8() override { return 0; }
  HRESULT SetItemFlags(DWORD) override { return S_OK; }
  DWORD GetItemFlags() override { return 0; }
  HRESULT SetOriginalLevel(LONG) override { return S_OK; }
  LONG GetOriginalLevel() override { return -1; }
  HRESULT SetSecondLevel(LONG) override { return S_OK; }
  LONG GetSecondLevel() override { return -1; }
};

}  // namespace pellan3::testing
