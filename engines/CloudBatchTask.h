// One batch of a cloud engine as the task manager runs it: a counted reference to the engine,
// the batch id the engine reserved for it, and the items whose references it owns until Run
// hands them to the engine. A task destroyed without having run releases its items and tells the
// engine to give the batch's resource back, so a stopped scan leaves nothing reserved.
// Run and Cancel may come from two threads at once (the manager's stop cancels a running task);
// the item list is touched only by the creator, Run and the destructor.
#pragma once

#include <atomic>
#include <vector>

#include "engines/CountedTask.h"
#include "pellan3/EngineBase.h"
#include "winsim/types.h"

namespace pellan3 {

class CCloudBatchEngine;

class CCloudBatchTask final : public CountedTask {
 public:
  // A new task with one reference, holding a reference to `engine` and taking over the
  // references of `items`; null when memory runs out (the items and the batch id are then still
  // the caller's).
  static CCloudBatchTask* Create(CCloudBatchEngine* engine, DWORD batchId, std::vector<IDSScanResultItem*> items);

  // The engine's id, read once at creation.
  DWORD GetEngineId() override { return engineId_; }
  DWORD GetBatchId() override { return batchId_; }
  // The engine's ProcessBatch with the batch id and the items (their references go to it); the
  // list is emptied first. Its result; E_FAIL without engine or when the task already ran.
  HRESULT Run() override;
  // The engine's Cancel with the batch id; E_FAIL without engine.
  HRESULT Cancel() override;

  DWORD ItemCount() const { return static_cast<DWORD>(items_.size()); }

 private:
  CCloudBatchTask(CCloudBatchEngine* engine, DWORD batchId, std::vector<IDSScanResultItem*> items);
  // At the last release: releases every item still held; when the task never ran, the engine's
  // OnBatchDropped with the batch id; then the engine reference.
  ~CCloudBatchTask() override;
  UINT HeldItemCount() const override { return static_cast<UINT>(items_.size()); }

  CCloudBatchEngine* engine_;
  DWORD engineId_;
  DWORD batchId_;
  std::atomic<bool> ran_{false};
  std::vector<IDSScanResultItem*> items_;
};

}  // namespace pellan3
