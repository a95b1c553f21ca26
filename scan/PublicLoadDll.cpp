/*
 * Gathers module paths from the deep-scan library's autorun records once, and then answers whether
 * a path is among them. CollectFrom loads the library, walks its groups and starts an enumeration
 * for those the filter keeps; the library calls OnAutorunEntry back, which fills the set. Contains
 * reads that set without the lock, so the collection must have finished first.
 */
#include "scan/PublicLoadDll.h"

#include "config/BlackWhiteRuleTypes.h"
#include "pellan3/EngineLibrary.h"

namespace pellan3 {

using _BaseModule::CAutoLocker;

CPublicLoadDll& CPublicLoadDll::Instance() {
  // The object is not deleted, so code that runs while the process shuts down can still use it.
  static auto* instance = new CPublicLoadDll();
  return *instance;
}

DWORD CPublicLoadDll::Collect() {
  if (collected_) return outcome_;
  const std::u16string library = CGroupManager::Instance().LibraryPath();
  return CollectFrom(library.c_str(), [](int id) { return CBlackWhiteRuleTypes::Instance().MatchTpDllType(id) != 0; });
}

DWORD CPublicLoadDll::CollectFrom(LPCWSTR libraryPath, const GroupFilter& filter) {
  if (collected_) return outcome_;
  CAutoLocker hold(&lock_);
  // Another thread may have finished the collection while this one waited for the lock.
  if (collected_) return outcome_;
  CAutoruns autoruns;
  if (libraryPath != nullptr && libraryPath[0] != 0 && autoruns.Load(libraryPath) != 0 && autoruns.Open()) {
    // The callback reaches the library through this pointer, so it is set just while the library
    // is open.
    binding_ = &autoruns;
    for (ULONG_PTR index = 0;; ++index) {
      DWORD groupId = 0;
      ULONG_PTR unused[4] = {};
      if (autoruns.CallEntry47(index, reinterpret_cast<ULONG_PTR>(&groupId), reinterpret_cast<ULONG_PTR>(&unused[0]),
                               reinterpret_cast<ULONG_PTR>(&unused[1]), reinterpret_cast<ULONG_PTR>(&unused[2]),
                               reinterpret_cast<ULONG_PTR>(&unused[3])) == 0)
        break;
      if (filter(static_cast<int>(groupId))) autoruns.Enumerate(groupId, &CPublicLoadDll::OnAutorunEntry, this);
    }
    binding_ = nullptr;
    autoruns.Close();
  }
  outcome_ = modules_.empty() ? 0 : 1;
  // A library that failed to load counts as collected too, with outcome 0, and is not tried again.
  collected_ = true;
  return outcome_;
}

ULONG_PTR CPublicLoadDll::OnAutorunEntry(ULONG_PTR kind, ULONG_PTR, EngineAutorunRecord* record, void* context) {
  auto* self = static_cast<CPublicLoadDll*>(context);
  if (record == nullptr || self == nullptr || self->binding_ == nullptr) return 1;
  const bool knownLayout = record->size == sizeof(EngineAutorunRecord);
  if (kind == kEngineAutorunRecordKind && knownLayout) {
    const std::u16string_view path = TrimWide(record->modulePath != nullptr ? record->modulePath : u"");
    if (!path.empty()) self->modules_.emplace(path);
  }
  const bool libraryFrees = EngineEntry<EngineFreeRecordFunction>(self->binding_->Table(), kEntryFreeRecord) != nullptr;
  if (libraryFrees || knownLayout) self->binding_->FreeRecord(record);
  return 1;
}

bool CPublicLoadDll::Contains(LPCWSTR path) const {
  if (path == nullptr) return false;
  return modules_.count(std::u16string(TrimWide(path))) != 0;
}

}  // namespace pellan3
