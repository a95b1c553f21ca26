#include "engines/ItemFanOut.h"

#include <chrono>
#include <new>
#include <utility>

#include "pellan3/MainController.h"
#include "winsim/oleaut.h"

namespace pellan3 {

CItemFanOut* CItemFanOut::Create(DWORD count, Work work) {
  try {
    return new CItemFanOut(count, std::move(work));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

CItemFanOut::CItemFanOut(DWORD count, Work work) : count_(count), work_(std::move(work)), started_(count, false) {}

ULONG CItemFanOut::AddRef() { return static_cast<ULONG>(++refCount_); }

ULONG CItemFanOut::Release() {
  const LONG left = --refCount_;
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

bool CItemFanOut::Claim(DWORD* index) {
  std::lock_guard<std::mutex> guard(lock_);
  if (stopped_ || next_ >= count_) return false;
  *index = next_++;
  started_[*index] = true;
  ++running_;
  return true;
}

void CItemFanOut::Finish() {
  std::lock_guard<std::mutex> guard(lock_);
  if (--running_ == 0) idle_.notify_all();
}

void CItemFanOut::Help() {
  for (DWORD index = 0; Claim(&index);) {
    work_(index);
    Finish();
  }
}

void CItemFanOut::Stop() {
  std::lock_guard<std::mutex> guard(lock_);
  stopped_ = true;
}

bool CItemFanOut::Stopped() {
  std::lock_guard<std::mutex> guard(lock_);
  return stopped_;
}

std::vector<DWORD> CItemFanOut::Run(IMainController* owner, DWORD helpers) {
  // Helpers are asked for only once this worker's own look-ups have lasted a while: a batch of
  // small files is done sooner by one worker than by several taking turns at the same locks.
  const auto start = std::chrono::steady_clock::now();
  bool asked = owner == nullptr || helpers == 0;
  for (DWORD index = 0; Claim(&index);) {
    work_(index);
    Finish();
    if (asked || std::chrono::steady_clock::now() - start < kHelpAfter) continue;
    asked = true;
    for (DWORD i = 0; i < helpers; ++i) {
      CItemFanOutHelper* helper = CItemFanOutHelper::Create(this, i % 2 == 0 ? kEngineIdHelper : kEngineIdLowHelper);
      if (helper == nullptr) break;  // fewer helpers: this worker does more itself
      owner->QueueItemSync(helper);  // takes over the reference
    }
  }
  std::unique_lock<std::mutex> guard(lock_);
  // Nothing can be claimed any more: only the items helpers hold are waited for.
  idle_.wait(guard, [this] { return running_ == 0; });
  std::vector<DWORD> skipped;
  for (DWORD i = 0; i < count_; ++i)
    if (!started_[i]) skipped.push_back(i);
  return skipped;
}

CItemFanOutHelper* CItemFanOutHelper::Create(CItemFanOut* fanOut, DWORD engineId) {
  return new (std::nothrow) CItemFanOutHelper(fanOut, engineId);
}

CItemFanOutHelper::CItemFanOutHelper(CItemFanOut* fanOut, DWORD engineId) : fanOut_(fanOut), engineId_(engineId) {
  if (fanOut_ != nullptr) fanOut_->AddRef();
}

CItemFanOutHelper::~CItemFanOutHelper() {
  if (fanOut_ != nullptr) fanOut_->Release();
}

HRESULT CItemFanOutHelper::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (iid != IID_IUnknown && iid != IID_IZorEngTask) return E_NOINTERFACE;
  *object = static_cast<IZorEngTask*>(this);
  AddRef();
  return S_OK;
}

ULONG CItemFanOutHelper::AddRef() { return static_cast<ULONG>(++refCount_); }

ULONG CItemFanOutHelper::Release() {
  const LONG left = --refCount_;
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

HRESULT CItemFanOutHelper::GetProperty(DWORD id, VARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  if (id != 1) return E_NOTIMPL;
  VariantInit(value);
  value->vt = VT_UINT;
  value->uintVal = 0;
  return S_OK;
}

HRESULT CItemFanOutHelper::Run() {
  if (fanOut_ == nullptr) return E_FAIL;
  fanOut_->Help();
  return S_OK;
}

HRESULT CItemFanOutHelper::Cancel() {
  if (fanOut_ == nullptr) return E_FAIL;
  fanOut_->Stop();
  return S_OK;
}

}  // namespace pellan3
