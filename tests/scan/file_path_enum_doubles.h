// Doubles for the file-path enumerator's tests: a callback that records the items and messages it
// receives (and can stop the enumeration on a given item), a controller answering the properties
// the enumerator reads, and a rule-function object whose record store knows chosen folders.
// Used on the scan thread of one test; the callback's records are guarded so a stopping thread may
// run beside it.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pellan3/ComPtr.h"
#include "pellan3/EnumItem.h"
#include "pellan3/ItemInterfaces.h"
#include "pellan3/PassedOver.h"
#include "pellan3/RuleFunc.h"
#include "scan/ProgressMeter.h"
#include "support/fake_main_controller.h"
#include "support/stack_double.h"
#include "winsim/security.h"
#include "winsim/strings.h"

namespace pellan3::testing {

struct FoundItem {
  std::u16string path;
  DWORD flags = 0;
  DWORD group = 0;
  DWORD impersonated = 0;  // the process the scan thread impersonated when the item came
  ComPtr<IZorEnumItem> item;
};

struct EnumMessage {
  DWORD message = 0;
  DWORD wparam = 0;
  std::u16string text;  // message 4: the path or prefix; message 140: the record's path
  EnumProgressRecord record{};
  // Message 4 with wparam kLeftOutPassedOver: the notice's reason, error and link target.
  PassedOverReason reason{};
  DWORD error = 0;
  std::u16string target;
};

class RecordingCallback final : public IZorEnumCallback {
 public:
  virtual ~RecordingCallback() = default;
  HRESULT OnFindItem(IZorEnumItem* item) override {
    FoundItem found;
    found.item.Reset(item);  // the enumerator's reference passes to the callback
    found.path = item->GetPath(0);
    ComPtr<IFilePathItem> fileItem;
    if (SUCCEEDED(item->QueryInterface(IID_IFilePathItem, fileItem.ReceiveVoid())) && fileItem) {
      found.flags = fileItem->GetFlags();
      found.group = fileItem->GetGroup();
    }
    found.impersonated = winsim::test::ImpersonatedProcessOfThisThread();
    std::size_t count = 0;
    {
      std::lock_guard<std::mutex> hold(lock);
      items.push_back(std::move(found));
      count = items.size();
    }
    if (onItem) onItem(count);
    return S_OK;
  }
  DWORD OnEnumMessage(DWORD message, DWORD wparam, LONG_PTR lparam) override {
    EnumMessage seen;
    seen.message = message;
    seen.wparam = wparam;
    if (message == 4 && wparam == kLeftOutPassedOver && lparam != 0) {
      const auto& notice = *reinterpret_cast<const PassedOverNotice*>(lparam);
      seen.text = notice.path != nullptr ? notice.path : u"";
      seen.reason = notice.reason;
      seen.error = notice.error;
      if (notice.target != nullptr) seen.target = notice.target;
    } else if (message == 4 && lparam != 0) {
      seen.text = reinterpret_cast<const char16_t*>(lparam);
    }
    if (message == 140 && lparam != 0) {
      seen.record = *reinterpret_cast<const EnumProgressRecord*>(lparam);
      if (seen.record.path != nullptr) seen.text = seen.record.path;
      seen.record.path = nullptr;
    }
    {
      std::lock_guard<std::mutex> hold(lock);
      messages.push_back(seen);
    }
    if (onMessage) onMessage(message);
    return 0;
  }
  HRESULT OnFindItem2(IZorEnumItem* item) override { return OnFindItem(item); }

  std::vector<std::u16string> Paths() const {
    std::vector<std::u16string> paths;
    for (const FoundItem& found : items) paths.push_back(winsim::ToLower(found.path));
    return paths;
  }
  std::multiset<std::u16string> PathSet() const {
    std::multiset<std::u16string> paths;
    for (const FoundItem& found : items) paths.insert(winsim::ToLower(found.path));
    return paths;
  }
  std::vector<EnumMessage> MessagesOf(DWORD message) const {
    std::vector<EnumMessage> chosen;
    for (const EnumMessage& seen : messages)
      if (seen.message == message) chosen.push_back(seen);
    return chosen;
  }

  // Called after each item with the number of items so far.
  std::function<void(std::size_t)> onItem;
  // Called after each message with its number.
  std::function<void(DWORD)> onMessage;
  std::mutex lock;
  std::vector<FoundItem> items;
  std::vector<EnumMessage> messages;
};

// The controller as the enumerator reads it: the scan type, the record-store flag, the item
// limit, the user token and the rule-function object.
class EnumController : public FakeMainController {
 public:
  HRESULT GetProperty(DWORD id, VARIANT* value) override {
    if (value == nullptr) return E_INVALIDARG;
    if (id == 3 && scanType >= 0) {
      value->vt = VT_INT;
      value->intVal = scanType;
      return S_OK;
    }
    if (id == 9 && recordStoreFlag >= 0) {
      value->vt = VT_BOOL;
      value->boolVal = recordStoreFlag != 0 ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    }
    if (id == 10 && itemLimit != 0) {
      value->vt = VT_UINT;
      value->uintVal = itemLimit;
      return S_OK;
    }
    return E_NOTIMPL;
  }
  ULONG_PTR GetPairValue() override { return reinterpret_cast<ULONG_PTR>(userToken); }
  IRuleFunc* GetRuleFunc() override { return ruleFunc; }

  int scanType = -1;         // -1: not answered
  int recordStoreFlag = -1;  // -1: not answered
  UINT itemLimit = 0;        // 0: not answered
  HANDLE userToken = nullptr;
  IRuleFunc* ruleFunc = nullptr;
};

// A rule-function object whose record store knows the folder texts in `knownFolders` (compared
// without case); every other judgement is "cannot tell".
class RecordStoreRules final : public StackDouble<IRuleFunc> {
 public:
  RecordStoreRules() : StackDouble(IID_IRuleFunc) {}
  std::set<std::u16string, winsim::LessNoCase> knownFolders;
  std::vector<std::u16string> asked;

  HRESULT IsMd5InXD(const BYTE* digest, DWORD* found, void* context) override {
    if (digest != nullptr || found == nullptr || context == nullptr) return E_FAIL;
    const std::u16string text = static_cast<const char16_t*>(context);
    asked.push_back(text);
    *found = knownFolders.count(text) != 0 ? 1 : 0;
    return S_OK;
  }
  HRESULT IsSystemOrWhiteFile(LPCWSTR, DWORD, DWORD) override { return E_FAIL; }
  HRESULT IsSystemDllOrDriver(LPCWSTR, LPWSTR, DWORD, DWORD) override { return E_FAIL; }
  HRESULT IsFileInXD(LPCWSTR, DWORD*) override { return E_FAIL; }
  HRESULT CheckFileTrust(IDSScanResultItem*, DWORD*, ULONG_PTR, ULONG_PTR) override { return E_FAIL; }
  HRESULT QueryCloudA(IDSScanResultItem*, DWORD*) override { return E_FAIL; }
  HRESULT QueryCloudB(LPCWSTR, DWORD, DWORD, DWORD, DWORD*) override { return E_FAIL; }
  HRESULT GetFileTrustState(LPCWSTR, DWORD) override { return E_FAIL; }
  HRESULT IsInSystemFolder(LPCWSTR) override { return S_FALSE; }
  HRESULT DeleteCachedFiles(SmartCacheFileCallback, void*) override { return S_FALSE; }
  HRESULT CheckSigner(LPCWSTR) override { return S_FALSE; }
  ULONG_PTR CallGroupEntry79(ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return 0; }
  HRESULT GetItemDigest(IDSScanResultItem*, BYTE*, LPWSTR, DWORD) override { return S_FALSE; }
  HRESULT CallGroupEntry59(ULONG_PTR, ULONG_PTR) override { return S_FALSE; }
};

}  // namespace pellan3::testing
