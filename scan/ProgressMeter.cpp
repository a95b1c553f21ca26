/*
 * Turns counts of finished work into the percentages a progress record carries. Enumerators are
 * registered with a weight; finished items and enumerator reports then go through CountLocked,
 * which moves that entry's count and the shared done weight and recomputes the overall figure. The
 * package and large-file passes work differently: their start divides what is left of 100 between
 * them, and their progress is added on top of a saved base percentage. An enumerator has to be
 * registered before its items count, because a type without an entry is refused. Helpers whose
 * names end in Locked expect the caller to hold the lock.
 */
#include "scan/ProgressMeter.h"

#include <algorithm>
#include <cmath>

namespace pellan3 {
namespace {

// The enumerators' figures are single-precision, as the host has always been shown them; halves
// go to the even neighbour, the processor's default rounding.
DWORD RoundFloat(float value) { return static_cast<DWORD>(std::lrint(value)); }
LONGLONG RoundDouble(double value) { return std::llrint(value); }

constexpr DWORD kPackageShareAtStart = 5;
constexpr DWORD kEnumeratorCap = 98;
constexpr DWORD kOverallCap = 99;

}  // namespace

CScanProgress::CScanProgress(ProgressMeterOwner* owner) : owner_(owner) { Reset(); }

// The package switch and its share are cleared too, so SetPackageSwitch has to come after a reset
// to have an effect on the new scan.
void CScanProgress::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  overall_ = 0;
  base_ = 0;
  totalWeight_ = 0;
  doneWeight_ = 0;
  packageSwitch_ = 0;
  packageShare_ = 0;
  largeFileShare_ = 0;
  entries_.clear();
}

void CScanProgress::SetPackageSwitch(DWORD value) {
  std::lock_guard<std::mutex> guard(lock_);
  packageSwitch_ = value;
  // This share holds until a pass start splits the remainder by counts. Until then it narrows the
  // room CountLocked scales to: with 5 reserved, the enumerators spread over 95.
  packageShare_ = value != 0 ? kPackageShareAtStart : 0;
}

void CScanProgress::AddEnumerator(IZorEnumerator* enumerator) {
  if (enumerator == nullptr) return;
  // Type and weight are read before the lock is taken, so the enumerator's own code does not run
  // under it.
  const DWORD type = enumerator->GetType();
  DWORD weight = enumerator->GetTotalWeight();
  if (weight == 0) weight = kDefaultEnumeratorWeight;
  std::lock_guard<std::mutex> guard(lock_);
  entries_[type] = Entry{type, weight, 0};
  totalWeight_ += weight;
}

void CScanProgress::AddWeight(LONG change) {
  // With a total of 500, a change of -100 becomes 4294967196 as a DWORD, and the unsigned sum
  // wraps round to 400.
  std::lock_guard<std::mutex> guard(lock_);
  // A negative change lowers the total; the 32-bit total wraps as the counter always has.
  totalWeight_ += static_cast<DWORD>(change);
}

// A value of 0 adds one unit; another value is the enumerator's own running count. A count that is
// not above the stored one changes nothing, so a late or repeated report cannot move the progress
// backwards.
DWORD CScanProgress::CountLocked(Entry& entry, DWORD value) {
  if (value == 0) {
    ++entry.done;
    ++doneWeight_;
  } else if (entry.done < value) {
    // The done weight sums over the enumerators, so just the difference goes in: a count rising
    // from 40 to 55 adds 15.
    doneWeight_ += value - entry.done;
    entry.done = value;
  }
  // The caps hold also just below the end, where rounding alone would already give 100
  // (199 of 200 is 99.5).
  const DWORD percent =
      entry.done < entry.weight
          ? std::min(kEnumeratorCap, RoundFloat(static_cast<float>(entry.done) /
                                                static_cast<float>(entry.weight) * 100.0f))
          : kEnumeratorCap;
  // With shares of 5 and 0 the room is 95, so 250 done of a total weight of 500 gives 47.5, which
  // rounds to 48.
  const DWORD passShares = largeFileShare_ + packageShare_;
  const float room = static_cast<float>(100 - static_cast<LONG>(passShares));
  // The comparison also keeps a total weight of 0 away from the division; the cap is used then.
  overall_ = doneWeight_ < totalWeight_
                 ? std::min(kOverallCap, RoundFloat(static_cast<float>(doneWeight_) /
                                                    static_cast<float>(totalWeight_) * room))
                 : kOverallCap;
  return percent;
}

DWORD CScanProgress::GetPercent(IDSScanResultItem* item, ProgressRecord* record) {
  if (record == nullptr) return 0;
  if (item == nullptr) {
    std::lock_guard<std::mutex> guard(lock_);
    // The base is kept in step with the overall figure, because a pass that starts later adds its
    // own progress to it.
    base_ = overall_;
    record->overall = static_cast<WORD>(overall_);
    return 1;
  }
  const DWORD type = item->GetItemType();
  {
    std::lock_guard<std::mutex> guard(lock_);
    // This first look spares asking the owner about an unregistered type. The entry is looked up
    // again below, since a reset may have emptied the map while the lock was free.
    if (entries_.find(type) == entries_.end()) return 0;
  }
  // The enumerator is asked without the meter's lock: it may take locks of its own.
  const DWORD value = owner_ != nullptr ? owner_->GetItemProgress(item) : 0;
  LPCWSTR path = item->GetPath();
  std::lock_guard<std::mutex> guard(lock_);
  auto found = entries_.find(type);
  if (found == entries_.end()) return 0;  // the meter was reset meanwhile
  const DWORD percent = CountLocked(found->second, value);
  record->type = type;
  record->path = path;
  record->kind = kProgressKindItem;
  record->percent = static_cast<WORD>(percent);
  record->doneWeight = doneWeight_;
  base_ = overall_;
  record->overall = static_cast<WORD>(overall_);
  return 1;
}

DWORD CScanProgress::OnProgressRecord(const EnumProgressRecord* progress, ProgressRecord* record) {
  if (progress == nullptr || record == nullptr || progress->path == nullptr) return 0;
  std::lock_guard<std::mutex> guard(lock_);
  auto found = entries_.find(progress->type);
  if (found == entries_.end()) return 0;
  // With `absolute` at 0 the value field is ignored and 0 is passed on, which CountLocked takes as
  // one more unit.
  const DWORD percent = CountLocked(found->second, progress->absolute == 0 ? 0 : progress->value);
  record->type = progress->type;
  record->path = progress->path;
  record->kind = kProgressKindItem;
  record->percent = static_cast<WORD>(percent);
  record->doneWeight = doneWeight_;
  record->overall = static_cast<WORD>(overall_);
  base_ = overall_;
  return 1;
}

// Shares follow the number of packages and large files. At an overall 60 with 3 packages and 1
// large file, 40 is left: the packages get 30 and the large files 10.
void CScanProgress::SplitSharesLocked(bool largeFileFirst) {
  const DWORD packages = owner_ != nullptr ? owner_->PackageCount() : 0;
  const DWORD largeFiles = owner_ != nullptr ? owner_->LargeFileCount() : 0;
  const LONG remaining = 100 - static_cast<LONG>(overall_);
  // Shares that already fill the remainder are kept: at an overall 95 with a package share of 5
  // there is nothing to split.
  if (static_cast<LONG>(packageShare_ + largeFileShare_) >= remaining) return;
  const double all = static_cast<double>(packages) + static_cast<double>(largeFiles);
  if (all == 0) return;
  const double first = largeFileFirst ? largeFiles : packages;
  const LONG firstShare = static_cast<LONG>(RoundDouble(remaining * first / all));
  // The second share is what the first one left, not a rounding of its own, so both shares and the
  // overall figure add up to 100.
  const LONG otherShare = std::max<LONG>(0, 100 - firstShare - static_cast<LONG>(overall_));
  if (largeFileFirst) {
    largeFileShare_ = static_cast<DWORD>(firstShare);
    packageShare_ = static_cast<DWORD>(otherShare);
  } else {
    packageShare_ = static_cast<DWORD>(firstShare);
    largeFileShare_ = static_cast<DWORD>(otherShare);
  }
}

// The overall figure is worked out afresh from the base each time, so repeated reports do not pile
// up. With a share of 30, a base of 60 and 500 done of 1000, the pass is at 50 percent and the
// overall figure at 75.
void CScanProgress::FillPassLocked(DWORD type, DWORD message, DWORD share, LONGLONG total,
                                   LONGLONG done, LPCWSTR path, ProgressRecord* record) {
  // A pass without a total (nothing left that exists) counts as not begun rather than dividing
  // by zero.
  const LONGLONG percent =
      total > 0 ? RoundDouble(static_cast<double>(done) * 100.0 / static_cast<double>(total)) : 0;
  overall_ = static_cast<DWORD>(RoundDouble(static_cast<double>(share) * static_cast<double>(percent) / 100.0)) +
             base_;
  record->type = type;
  record->path = path;
  record->kind = message;
  record->percent = static_cast<WORD>(percent);
  record->doneWeight = doneWeight_;
  record->overall = static_cast<WORD>(overall_);
}

DWORD CScanProgress::OnPackagePass(const PackagePassProgress* pass, DWORD message,
                                   ProgressRecord* record) {
  if (pass == nullptr || record == nullptr) return 0;
  std::lock_guard<std::mutex> guard(lock_);
  switch (message) {
    case 120:
      // No base is stored here, as counting an item has already left it equal to the overall
      // figure.
      SplitSharesLocked(false);
      break;
    case 121:
      overall_ += packageShare_;
      break;
    case 123:
      ++doneWeight_;
      [[fallthrough]];
    case 125:
      FillPassLocked(kProgressTypePackagePass, message, packageShare_, pass->totalSize, pass->done,
                     pass->path, record);
      break;
    default:
      break;
  }
  return 1;
}

DWORD CScanProgress::OnLargeFilePass(const LargeFilePassProgress* pass, DWORD message,
                                     ProgressRecord* record) {
  if (pass == nullptr || record == nullptr) return 0;
  std::lock_guard<std::mutex> guard(lock_);
  switch (message) {
    case 150:
      // A package pass moves the overall figure but not the base, so the base has to catch up
      // before large-file progress is added to it.
      base_ = overall_;
      SplitSharesLocked(true);
      break;
    case 151:
      overall_ += largeFileShare_;
      break;
    case 153:
      ++doneWeight_;
      [[fallthrough]];
    case 154:
      FillPassLocked(kProgressTypeLargeFilePass, message, largeFileShare_, pass->totalSize,
                     pass->bytesDone, pass->path, record);
      break;
    default:
      break;
  }
  return 1;
}

// The read-outs lock one by one, so two of them called in a row may show different moments of the
// scan.
DWORD CScanProgress::Overall() const {
  std::lock_guard<std::mutex> guard(lock_);
  return overall_;
}
DWORD CScanProgress::TotalWeight() const {
  std::lock_guard<std::mutex> guard(lock_);
  return totalWeight_;
}
DWORD CScanProgress::DoneWeight() const {
  std::lock_guard<std::mutex> guard(lock_);
  return doneWeight_;
}
DWORD CScanProgress::PackageShare() const {
  std::lock_guard<std::mutex> guard(lock_);
  return packageShare_;
}
DWORD CScanProgress::LargeFileShare() const {
  std::lock_guard<std::mutex> guard(lock_);
  return largeFileShare_;
}

}  // namespace pellan3
