// The deep-scan library stand-in's fix-check object and its emp entries "DsEmpEnum" and
// "DsEmpRule", each fed by machine settings and recording its calls (deepscan_control.h).
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "deepscan_control.h"
#include "pellan3/DeepScanEmp.h"
#include "pellan3/FixCheckObject.h"
#include "winsim/machine.h"
#include "winsim/oleaut.h"
#include "winsim/utf.h"

namespace deepscan {

// Plays a fix-check object and two emp entries whose answers come from machine settings, and keeps
// a record of how they are called. Each fix-check object adds its calls to the one shared g_fix,
// so counts run across objects until DeepscanFixCheckReset; this lock guards those updates.
// Evaluate answers from the node last given to SetCheckNode, so the node has to be set first. The
// emp entries keep their rule calls as text in a separate list under its own lock, read back by
// index.
std::mutex g_fixLock;
DeepscanFixCheckRecord g_fix{};

namespace {

class FixCheckObject final : public pellan3::IFixCheckObject {
 public:
  FixCheckObject() {
    std::lock_guard<std::mutex> hold(g_fixLock);
    ++g_fix.created;
    ++g_fix.live;
  }
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    // The class id doubles as the interface id of the object's own interface.
    if (iid == IID_IUnknown || iid == pellan3::kClsidFixCheckObject) {
      AddRef();
      *object = this;
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) {
      // The node goes before the lock is taken, so its own Release never runs under g_fixLock.
      if (node_ != nullptr) node_->Release();
      {
        std::lock_guard<std::mutex> hold(g_fixLock);
        --g_fix.live;
      }
      delete this;
    }
    return left;
  }
  HRESULT SetOption(DWORD option, VARIANT* value) override {
    if (value == nullptr) return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(g_fixLock);
    const unsigned i = g_fix.options++;
    // Only the first 8 options are kept in detail, while the counter goes on: after 10 calls
    // options is 10 and slots 0 to 7 are filled.
    if (i < 8) {
      g_fix.optionIds[i] = option;
      g_fix.optionTypes[i] = value->vt;
      g_fix.optionBools[i] = value->boolVal;
    }
    return S_OK;
  }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT SetOwner(void* owner) override {
    std::lock_guard<std::mutex> hold(g_fixLock);
    ++g_fix.ownerCalls;
    g_fix.lastOwner = owner;
    return S_OK;
  }
  HRESULT SetCheckNode(pellan3::IXmlNode* node) override {
    if (node == nullptr) return E_INVALIDARG;
    // The new node is referenced before the old one is released, so setting the same node again
    // cannot destroy it in between.
    node->AddRef();
    if (node_ != nullptr) node_->Release();
    node_ = node;
    return S_OK;
  }
  DWORD Evaluate() override {
    // Both attributes are read before locking, which keeps the calls into the node outside
    // g_fixLock.
    const std::u16string id = Attribute(u"id");
    const std::u16string answer = Attribute(u"answer");
    std::lock_guard<std::mutex> hold(g_fixLock);
    const unsigned i = g_fix.evaluations++;
    if (i < 32) {
      std::size_t n = 0;
      // At most 63 units are copied, leaving room for the terminator.
      for (; n < id.size() && n < 63; ++n) g_fix.evaluated[i][n] = id[n];
      g_fix.evaluated[i][n] = 0;
    }
    // The node itself carries its verdict: answer="3" returns 3, and no node or no attribute
    // returns 0.
    return answer.empty() ? 0 : static_cast<DWORD>(std::stoul(winsim::Utf16ToUtf8(answer)));
  }
  HRESULT Reserved8() override { return E_NOTIMPL; }
  HRESULT Start() override {
    std::lock_guard<std::mutex> hold(g_fixLock);
    ++g_fix.starts;
    return S_OK;
  }
  HRESULT Stop() override {
    std::lock_guard<std::mutex> hold(g_fixLock);
    ++g_fix.stops;
    return S_OK;
  }

 private:
  ~FixCheckObject() = default;
  // The attribute of the current node through its element view, empty when absent.
  std::u16string Attribute(const char16_t* name) {
    if (node_ == nullptr) return {};
    pellan3::IXmlElement* element = nullptr;
    if (node_->QueryInterface(pellan3::IID_XmlElement, reinterpret_cast<void**>(&element)) != S_OK) return {};
    std::u16string text;
    BSTR key = SysAllocString(name);
    VARIANT value;
    VariantInit(&value);
    // The text is copied out here because VariantClear frees the string it came from.
    if (element->GetAttribute(key, &value) == S_OK && value.vt == VT_BSTR && value.bstrVal != nullptr) text = value.bstrVal;
    VariantClear(&value);
    SysFreeString(key);
    element->Release();
    return text;
  }

  // Starts at 1, the reference that CreateFixCheckObject hands to its caller.
  std::atomic<ULONG> refs_{1};
  pellan3::IXmlNode* node_ = nullptr;
};

// ---- Emp ----

std::mutex g_empLock;
std::vector<std::u16string> g_empRuleCalls;

// Empty parts are kept: "a,,b" gives three parts and an empty text gives one, so field positions
// stay fixed.
std::vector<std::string> SplitText(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Takes two digits per byte, so "0aff" gives 10 and 255; an odd last digit is dropped.
std::vector<BYTE> FromHex(const std::string& hex) {
  std::vector<BYTE> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::u16string ToHex(const BYTE* bytes, std::size_t count) {
  static const char16_t digits[] = u"0123456789abcdef";
  // A dash marks a null pointer, distinct from a digest of zeros.
  if (bytes == nullptr) return u"-";
  std::u16string text;
  for (std::size_t i = 0; i < count; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 15]);
  }
  return text;
}

}  // namespace

HRESULT CreateFixCheckObject(void** object) {
  // On this refusal *object is left untouched.
  if (winsim::MachineSettingInt("deepscan", "fixcheck", 1) == 0) return E_FAIL;
  *object = static_cast<pellan3::IFixCheckObject*>(new FixCheckObject);
  return S_OK;
}

}  // namespace deepscan

extern "C" {

// Hands out the live record, not a copy, so later calls and a reset show through the pointer.
DeepscanFixCheckRecord* DeepscanFixCheck() { return &deepscan::g_fix; }

void DeepscanFixCheckReset() {
  std::lock_guard<std::mutex> hold(deepscan::g_fixLock);
  // Objects still alive will each decrement live on their last Release, so the count must survive
  // the reset or it would wrap below zero.
  const unsigned live = deepscan::g_fix.live;
  deepscan::g_fix = DeepscanFixCheckRecord{};
  deepscan::g_fix.live = live;
}

// The setting's answer is returned whatever the entries hold, and 0 suppresses the callbacks
// altogether.
ULONG_PTR DsEmpEnum(void* context, pellan3::EmpEnumCallback callback, ULONG_PTR) {
  const long long answer = winsim::MachineSettingInt("deepscan", "empenum", 1);
  if (answer == 0 || callback == nullptr) return static_cast<ULONG_PTR>(answer);
  const std::string list = winsim::MachineSettingOr("deepscan", "emp", "");
  if (list.empty()) return static_cast<ULONG_PTR>(answer);
  for (const std::string& entry : deepscan::SplitText(list, ';')) {
    const std::vector<std::string> fields = deepscan::SplitText(entry, ',');
    // An entry is number, md5, sha1, extra, path; shorter ones are skipped, including the empty
    // one after a trailing ';'.
    if (fields.size() < 5) continue;
    const std::vector<BYTE> md5 = deepscan::FromHex(fields[1]);
    const std::vector<BYTE> sha1 = deepscan::FromHex(fields[2]);
    const std::vector<BYTE> extra = deepscan::FromHex(fields[3]);
    const std::u16string path = winsim::Utf8ToUtf16(fields[4]);
    // A digest too short for its kind is passed as null: 30 hex digits give 15 bytes, so no md5.
    // The pointers last only for this call, since the buffers die with the iteration.
    callback(context, 0, 0, md5.size() >= 16 ? md5.data() : nullptr, sha1.size() >= 20 ? sha1.data() : nullptr,
             path.c_str(), 0, std::stoul(fields[0]), extra.size() >= 16 ? extra.data() : nullptr, 0);
  }
  return static_cast<ULONG_PTR>(answer);
}

ULONG_PTR DsEmpRule(ULONG_PTR ruleKind, const BYTE* md5, const BYTE* sha1, LPCWSTR kernelPath, const BYTE* extra,
                    ULONG_PTR) {
  // Joins kind, md5, sha1, extra and path with '|', so kind 2 with null digests reads "2|-|-|-|"
  // and then the path. Non-null digests must hold 16, 20 and 16 bytes.
  std::u16string call = winsim::Utf8ToUtf16(std::to_string(ruleKind)) + u"|" + deepscan::ToHex(md5, 16) + u"|" +
                        deepscan::ToHex(sha1, 20) + u"|" + deepscan::ToHex(extra, 16) + u"|" +
                        (kernelPath != nullptr ? kernelPath : u"");
  {
    std::lock_guard<std::mutex> hold(deepscan::g_empLock);
    deepscan::g_empRuleCalls.push_back(std::move(call));
  }
  return static_cast<ULONG_PTR>(winsim::MachineSettingInt("deepscan", "emprule", 1));
}

int DeepscanEmpRuleCall(unsigned index, char16_t* buffer, int capacity) {
  std::lock_guard<std::mutex> hold(deepscan::g_empLock);
  // -1 marks the end of the list, as an empty text would return 0.
  if (index >= deepscan::g_empRuleCalls.size()) return -1;
  const std::u16string& text = deepscan::g_empRuleCalls[index];
  if (buffer != nullptr && capacity > 0) {
    const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(capacity - 1));
    std::memcpy(buffer, text.data(), n * sizeof(char16_t));
    buffer[n] = 0;
  }
  // Returns the full length even when the copy was cut: 10 units into a capacity of 4 copies 3 and
  // a terminator but returns 10. A null buffer just asks for the length.
  return static_cast<int>(text.size());
}

void DeepscanEmpReset() {
  std::lock_guard<std::mutex> hold(deepscan::g_empLock);
  deepscan::g_empRuleCalls.clear();
}

}  // extern "C"
