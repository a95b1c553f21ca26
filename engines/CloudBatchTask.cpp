/*
 * Carries one batch from an engine's flush to a worker and settles who releases the items: Run
 * passes their references to ProcessBatch, and the destructor releases those that were never
 * passed on. The ran_ flag links the two.
 */
#include "engines/CloudBatchTask.h"

#include <new>
#include <utility>

#include "engines/CloudBatchEngine.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/oleaut.h"

namespace pellan3 {

CCloudBatchTask* CCloudBatchTask::Create(CCloudBatchEngine* engine, DWORD batchId,
                                         std::vector<IDSScanResultItem*> items) {
  return new (std::nothrow) CCloudBatchTask(engine, batchId, std::move(items));
}

CCloudBatchTask::CCloudBatchTask(CCloudBatchEngine* engine, DWORD batchId, std::vector<IDSScanResultItem*> items)
    : engine_(engine),
      engineId_(engine != nullptr ? engine->GetEngineId() : 0),
      batchId_(batchId),
      items_(std::move(items)) {
  if (engine_ != nullptr) engine_->AddRef();
}

CCloudBatchTask::~CCloudBatchTask() {
  for (IDSScanResultItem* item : items_)
    if (item != nullptr) item->Release();
  if (engine_ != nullptr) {
    // Must come before the engine reference is dropped, as that Release may delete the engine.
    if (!ran_.load()) engine_->OnBatchDropped(batchId_);
    engine_->Release();
  }
}

HRESULT CCloudBatchTask::Run() {
  // The exchange lets one caller through, so a second Run cannot process the emptied list.
  if (engine_ == nullptr || ran_.exchange(true)) return E_FAIL;
  std::vector<IDSScanResultItem*> items;
  items.swap(items_);  // their references go to the engine
  return engine_->ProcessBatch(batchId_, items.data(), static_cast<DWORD>(items.size()));
}

HRESULT CCloudBatchTask::Cancel() { return engine_ != nullptr ? engine_->Cancel(batchId_) : E_FAIL; }

}  // namespace pellan3
