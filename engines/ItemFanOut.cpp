/*
 * Shares one batch's indexes between the batch's worker and helper tasks: each claims the next
 * index under the fan-out's lock, runs the work outside it and then counts the index as finished.
 * Run does this on the batch's worker, asks for helpers at most once and returns when no claimed
 * index is still running. A helper task holds references to its fan-outs, so one that starts late
 * still finds them alive, with nothing left to claim.
 */
#include "engines/ItemFanOut.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

#include "core/WaitingWork.h"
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

// Each successful claim needs exactly one Finish, or Run would wait forever. next_ only grows, and
// only under the lock, so no index is handed out twice.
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

bool CItemFanOut::Help(bool givesWay) {
  for (DWORD index = 0;;) {
    // Checked before the claim, so a helper that gives way never leaves with an index nobody would
    // work on.
    if (givesWay && WorkWaitsForThisWorker()) return false;
    if (!Claim(&index)) return true;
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

std::vector<CItemFanOut*> CItemFanOut::ServedFanOuts(const Companions& companions) {
  std::vector<CItemFanOut*> served;
  try {
    if (companions) served = companions();
    if (std::find(served.begin(), served.end(), this) == served.end()) {
      served.insert(served.begin(), this);
      AddRef();
    }
  } catch (const std::bad_alloc&) {
    // If the insert threw, this fan-out is neither in the list nor counted again, so releasing the
    // listed ones balances the references.
    for (CItemFanOut* fanOut : served) fanOut->Release();
    served.clear();  // no helpers: this worker does every item itself
  }
  return served;
}

void CItemFanOut::AskForHelpers(IMainController* owner, DWORD helpers, const Companions& companions) {
  std::vector<CItemFanOut*> served = ServedFanOuts(companions);
  for (DWORD i = 0; i < helpers && !served.empty(); ++i) {
    // With 8 helpers, 1 and 2 go to the low pool, 0 and 3 to 7 to the high one; only 2 gives way.
    const bool low = i == kLowPoolHelperIndex || i == kLowPoolGivingWayHelperIndex;
    CItemFanOutHelper* helper = CItemFanOutHelper::Create(served, low ? kEngineIdLowHelper : kEngineIdHelper,
                                                          i == kLowPoolGivingWayHelperIndex);
    if (helper == nullptr) break;  // fewer helpers: this worker does more itself
    owner->QueueItemSync(helper);  // takes over the reference
  }
  // Each helper took its own references when it was constructed, so the list's can go now.
  for (CItemFanOut* fanOut : served) fanOut->Release();
}

std::vector<DWORD> CItemFanOut::Run(IMainController* owner, DWORD helpers, const Companions& companions,
                                    bool helpAtOnce) {
  // Helpers are asked for only once this worker's own look-ups have lasted a while: a batch of
  // small files is done sooner by one worker than by several taking turns at the same locks.
  const auto start = std::chrono::steady_clock::now();
  bool asked = owner == nullptr || helpers == 0;
  for (DWORD index = 0; Claim(&index);) {
    // Asked with an item in hand, so that there is something left for the helpers.
    if (!asked && (helpAtOnce || std::chrono::steady_clock::now() - start >= kHelpAfter)) {
      asked = true;
      AskForHelpers(owner, helpers, companions);
    }
    work_(index);
    Finish();
  }
  std::unique_lock<std::mutex> guard(lock_);
  // Nothing can be claimed any more: only the items helpers hold are waited for.
  idle_.wait(guard, [this] { return running_ == 0; });
  // Indexes are claimed in ascending order, so the skipped ones are the tail: with 5 items and a
  // stop after 3 claims, 3 and 4.
  std::vector<DWORD> skipped;
  for (DWORD i = 0; i < count_; ++i)
    if (!started_[i]) skipped.push_back(i);
  return skipped;
}

CItemFanOutHelper* CItemFanOutHelper::Create(const std::vector<CItemFanOut*>& fanOuts, DWORD engineId,
                                             bool givesWay) {
  // Cancel uses fanOuts_[current_] without a range check, so the list must hold at least one
  // entry.
  if (fanOuts.empty() || std::find(fanOuts.begin(), fanOuts.end(), nullptr) != fanOuts.end()) return nullptr;
  try {
    return new CItemFanOutHelper(fanOuts, engineId, givesWay);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

CItemFanOutHelper::CItemFanOutHelper(std::vector<CItemFanOut*> fanOuts, DWORD engineId, bool givesWay)
    : fanOuts_(std::move(fanOuts)), engineId_(engineId), givesWay_(givesWay) {
  for (CItemFanOut* fanOut : fanOuts_) fanOut->AddRef();
}

CItemFanOutHelper::~CItemFanOutHelper() {
  for (CItemFanOut* fanOut : fanOuts_) fanOut->Release();
}

// Setting current_ under the lock Cancel takes means a cancel either stops the fan-out just
// entered or keeps it from being entered.
CItemFanOut* CItemFanOutHelper::Enter(std::size_t index) {
  std::lock_guard<std::mutex> guard(lock_);
  if (cancelled_ || index >= fanOuts_.size()) return nullptr;
  current_ = index;
  return fanOuts_[index];
}

HRESULT CItemFanOutHelper::Run() {
  for (std::size_t index = 0;; ++index) {
    CItemFanOut* fanOut = Enter(index);
    if (fanOut == nullptr || !fanOut->Help(givesWay_)) break;
  }
  return S_OK;
}

HRESULT CItemFanOutHelper::Cancel() {
  std::lock_guard<std::mutex> guard(lock_);
  cancelled_ = true;
  fanOuts_[current_]->Stop();
  return S_OK;
}

}  // namespace pellan3
