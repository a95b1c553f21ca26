/*
 * Holds what a scan learns about one enumerated object: the enumeration item and file info it
 * wraps, the engines' result records, and the verdict fields and texts read back later. Results
 * arrive through SetEngineResult and are found again by engine id. The property calls lead an id
 * to a stored field, to an interface of the enumeration item, or to a value worked out on demand
 * from the records and the path. An item lives either on the heap or in a block shared with its
 * file info, and Release tells the two apart. The reference count is interlocked; the other fields
 * have no lock here.
 */
#include "scan/ScanResultItem.h"

#include <cstddef>
#include <string_view>

#include "core/Fsapi.h"
#include "core/XmlText.h"
#include "core/LocalisedTexts.h"
#include "pellan3/BstrField.h"
#include "pellan3/ComPtr.h"
#include "pellan3/EnumItem.h"
#include "pellan3/FileInfo.h"
#include "scan/FileInfo.h"
#include "scan/FileSizes.h"
#include "scan/SharedAllocation.h"
#include "pellan3/ItemInterfaces.h"
#include "report/HostReportTexts.h"
#include "winsim/sync.h"

namespace pellan3 {
namespace {

constexpr DWORD kPropFlagFirst = 2;      // property 2: flag bit 0x1
constexpr DWORD kPropFlagSecond = 10;    // property 10: flag bit 0x2
constexpr DWORD kSourceKindPluginFiles = 9000;
constexpr DWORD kThreatIdDamagedArchive = 3002;
constexpr DWORD kThreatIdUndecided = 2000;
constexpr DWORD kFixFlagsQuarantine = 0x100;
constexpr DWORD kFixFlagsPendingMask = 0xA100;
constexpr DWORD kDamagedArchiveLevel = 100;
constexpr DWORD kPackagePropForwardSet = 1011;
constexpr DWORD kPackagePropForwardGet = 1010;

LPCWSTR TextOrEmpty(LPCWSTR text) { return text != nullptr ? text : u""; }

// Digits are produced from the lowest up and put in front. The width counts digits without the
// sign: 7 with width 2 gives 07, and -5 gives -05. The loop runs at least once, so 0 still yields
// a digit.
void AppendNumber(std::u16string* out, long long value, int width = 0) {
  std::u16string digits;
  const bool negative = value < 0;
  // Negating in unsigned arithmetic also handles the smallest long long, whose magnitude does not
  // fit the signed type.
  unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value) : value;
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  while (static_cast<int>(digits.size()) < width) digits.insert(digits.begin(), u'0');
  if (negative) digits.insert(digits.begin(), u'-');
  *out += digits;
}

// "hh:mm:ss.m" as the item's texts show a time (milliseconds unpadded).
std::u16string ClockText(const SYSTEMTIME& time) {
  std::u16string out;
  AppendNumber(&out, time.wHour, 2);
  out += u':';
  AppendNumber(&out, time.wMinute, 2);
  out += u':';
  AppendNumber(&out, time.wSecond, 2);
  out += u'.';
  // Seven milliseconds after 09:05:03 show as 09:05:03.7, so the last part is a count of
  // milliseconds and not a decimal fraction.
  AppendNumber(&out, time.wMilliseconds);
  return out;
}

// The content goes in unescaped: callers pass plain text through EscapeXmlText first, and ready
// markup as it is.
std::u16string Element(std::u16string_view name, std::u16string_view content) {
  std::u16string out = u"<";
  out.append(name).append(u">").append(content).append(u"</").append(name).append(u">");
  return out;
}

// Null becomes an allocated empty string, so readers of a stored record normally find a text and
// not a null pointer.
BSTR CopyOrEmpty(LPCWSTR text) { return SysAllocString(TextOrEmpty(text)); }

// The three texts belong to the record and must go before it. SysFreeString accepts null, so unset
// texts need no test.
void FreeRecord(EngineResultRecord* record) {
  SysFreeString(record->threatName);
  SysFreeString(record->description);
  SysFreeString(record->text);
  delete record;
}

// The package item of an enumeration item, or none.
ComPtr<IPackageItem> PackageOf(IZorEnumItem* enumItem) {
  ComPtr<IPackageItem> package;
  // The result code is not looked at; callers test the returned pointer, which is empty when the
  // item lacks the interface.
  if (enumItem != nullptr) enumItem->QueryInterface(IID_IPackageItem, package.ReceiveVoid());
  return package;
}

// The typed-source item of an enumeration item, or none.
ComPtr<IAutorunItem> SourceOf(IZorEnumItem* enumItem) {
  ComPtr<IAutorunItem> source;
  if (enumItem != nullptr) enumItem->QueryInterface(IID_IAutorunItem, source.ReceiveVoid());
  return source;
}

// The answer helpers write over the variant without clearing it, so it must not own a string or an
// interface when it is passed in.
void AnswerBool(VARIANT* value, bool flag) {
  value->vt = VT_BOOL;
  value->boolVal = flag ? VARIANT_TRUE : VARIANT_FALSE;
}

void AnswerUi4(VARIANT* value, DWORD number) {
  value->vt = VT_UI4;
  value->ulVal = number;
}

void AnswerI4(VARIANT* value, LONG number) {
  value->vt = VT_I4;
  value->lVal = number;
}

HRESULT AnswerText(VARIANT* value, std::u16string_view text) {
  // Copying by length lets a view without a terminating null through. The type is set after the
  // copy succeeded, so running out of memory leaves the variant untouched.
  BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (copy == nullptr) return E_OUTOFMEMORY;
  value->vt = VT_BSTR;
  value->bstrVal = copy;
  return S_OK;
}

// A 16-bit boolean stored the way the bag keeps it: sign-extended.
DWORD StoredBool16(VARIANT_BOOL flag) { return static_cast<DWORD>(static_cast<LONG>(flag)); }

}  // namespace

// Both sources may be null. The item takes its own reference to those that are not, so the caller
// still releases its own.
HRESULT CreateScanResultItem(IZorEnumItem* enumItem, IFileInfo* fileInfo, IDSScanResultItem** item) {
  if (item == nullptr) return E_INVALIDARG;
  *item = new CDSScanResultItemImp(enumItem, fileInfo);
  return S_OK;
}

HRESULT CreateScanResultItemWithNewInfo(IZorEnumItem* enumItem, IDSScanResultItem** item) {
  *item = nullptr;
  // Plain aligned bytes reserve room for both objects in one block without constructing either;
  // they are built in place below.
  struct Parts {
    alignas(CDSScanResultItemImp) std::byte item[sizeof(CDSScanResultItemImp)];
    alignas(CFileInfoImp) std::byte info[sizeof(CFileInfoImp)];
  };
  SharedAllocation* allocation = SharedAllocation::Make(sizeof(Parts), 2);
  if (allocation == nullptr) return E_OUTOFMEMORY;
  auto* parts = static_cast<Parts*>(allocation->Room());
  // The file info has to exist first, because the item's constructor takes a reference to it.
  CFileInfoImp* info = CFileInfoImp::CreateIn(parts->info, allocation);
  *item = new (parts->item) CDSScanResultItemImp(enumItem, info, allocation);
  info->Release();  // the item holds its own reference
  return S_OK;
}

CDSScanResultItemImp::CDSScanResultItemImp(IZorEnumItem* enumItem, IFileInfo* fileInfo)
    : CDSScanResultItemImp(enumItem, fileInfo, nullptr) {}

CDSScanResultItemImp::CDSScanResultItemImp(IZorEnumItem* enumItem, IFileInfo* fileInfo, SharedAllocation* allocation)
    : allocation_(allocation), fileInfo_(fileInfo), enumItem_(enumItem) {
  if (fileInfo_ != nullptr) fileInfo_->AddRef();
  if (enumItem_ != nullptr) enumItem_->AddRef();
  // Read as universal time, the cheap clock, and shown in local time when the record is asked for.
  GetSystemTimeAsFileTime(&created_);
}

CDSScanResultItemImp::~CDSScanResultItemImp() {
  // Texts, records and the two interface references belong to the item. The caller data and the
  // threat class are borrowed pointers and are left alone.
  for (BSTR text : {note1_, note2_, threatName_, threatDesc_, note3_}) SysFreeString(text);
  for (EngineResultRecord* record : records_) FreeRecord(record);
  if (enumItem_ != nullptr) enumItem_->Release();
  if (fileInfo_ != nullptr) fileInfo_->Release();
}

HRESULT CDSScanResultItemImp::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // The three accepted ids lead to the same pointer, so a caller comparing IUnknown pointers sees
  // one object. The output was set to null beforehand, so a refusal does not leave a stale
  // pointer.
  if (iid != IID_IUnknown && iid != IID_IDSScanResultItem && iid != IID_IDSScanItem) return E_NOINTERFACE;
  *object = static_cast<IDSScanResultItem*>(this);
  AddRef();
  return S_OK;
}

ULONG CDSScanResultItemImp::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&references_)); }

ULONG CDSScanResultItemImp::Release() {
  const LONG left = InterlockedDecrement(&references_);
  if (left != 0) return static_cast<ULONG>(left);
  // The block's address is copied to a local first, because the member is gone once the destructor
  // has run. Memory inside a shared block must not be passed to delete, so the block is told that
  // one part has ended.
  if (SharedAllocation* allocation = allocation_) {
    this->~CDSScanResultItemImp();
    allocation->PartDestroyed();
  } else {
    delete this;
  }
  return 0;
}

HRESULT CDSScanResultItemImp::SetProperty(DWORD id, VARIANT* value) {
  // This id and the package one below are handled before the null test, because a null value means
  // something to them: here it clears the pointer, there it is passed on to the package item.
  if (id == kItemPropCallerData) {
    // Anything but a reference clears the caller data.
    callerData_ = value != nullptr && (value->vt & VT_BYREF) != 0 ? value->byref : nullptr;
    return S_OK;
  }
  if (id == kItemPropPackageSet) {
    ComPtr<IPackageItem> package = PackageOf(enumItem_);
    return package ? package->SetProperty(kPackagePropForwardSet, value) : E_NOTIMPL;
  }
  if (value == nullptr) return E_NOTIMPL;
  return TakeProperty(id, value);
}

// The variant type must match exactly and nothing is converted: a VT_I4 for id 13 is refused even
// when the number would fit. A refused value leaves the field as it was.
HRESULT CDSScanResultItemImp::TakeProperty(DWORD id, VARIANT* value) {
  const VARTYPE type = value->vt;
  switch (id) {
    case kPropFlagFirst:
    case kPropFlagSecond:
    case kItemPropDiscard: {
      if (type != VT_BOOL) return E_NOTIMPL;
      const DWORD bit = id == kPropFlagFirst ? 0x1 : id == kPropFlagSecond ? 0x2 : 0x4;
      // Just VARIANT_TRUE, which is -1, sets the bit. A caller that stores 1 in boolVal clears it.
      propertyFlags_ = value->boolVal == VARIANT_TRUE ? propertyFlags_ | bit : propertyFlags_ & ~bit;
      return S_OK;
    }
    case kItemPropAsLoggedOnUser:
    case kItemPropSampleWanted:
    case kItemPropNoRedirection: {
      if (type != VT_BOOL) return E_NOTIMPL;
      DWORD& field = id == kItemPropAsLoggedOnUser ? prop12_ : id == kItemPropSampleWanted ? prop14_ : prop23_;
      field = value->boolVal == VARIANT_TRUE ? 1 : 0;
      return S_OK;
    }
    case 13:
      if (type != VT_UI4) return E_NOTIMPL;
      prop13_ = value->ulVal;
      return S_OK;
    case 15:
    case 16:
    case 18:
    case 22: {
      if (type != VT_I4) return E_NOTIMPL;
      // The reference picks the field once, so the four ids share one type check and one
      // assignment.
      LONG& field = id == 15 ? prop15_ : id == 16 ? prop16_ : id == 18 ? prop18_ : prop22_;
      field = value->lVal;
      return S_OK;
    }
    case 17:
      if (type != VT_R8) return E_NOTIMPL;
      prop17_ = value->dblVal;
      return S_OK;
    case kItemPropDamagedArchive:
      // Acts, but answers "not taken" as the item always has.
      if (type == VT_BOOL && value->boolVal != 0) MarkDamagedArchive();
      return E_NOTIMPL;
    case 24:
    case kItemPropDisplayPath:
      // COM treats a null BSTR as an empty string, but here it is refused and the old text stays.
      // An allocated empty string does clear it.
      if (type != VT_BSTR || value->bstrVal == nullptr) return E_NOTIMPL;
      (id == 24 ? prop24_ : displayPath_) = value->bstrVal;
      return S_OK;
    case kItemPropNamingSettled:
    case 26:
    case 29:
    case 30:
    case 32: {
      if (type != VT_BOOL) return E_NOTIMPL;
      DWORD& field = id == kItemPropNamingSettled ? prop25_ : id == 26 ? prop26_ : id == 29 ? prop29_ : id == 30 ? prop30_ : prop32_;
      // Unlike the flags above, the 16-bit value itself is kept: -1 is stored as 0xFFFFFFFF and 1
      // stays 1.
      field = StoredBool16(value->boolVal);
      return S_OK;
    }
    case kItemPropTrace:
      // Appends, but answers "not taken" as the item always has. The text is the writer's markup.
      if (type == VT_BSTR) {
        SYSTEMTIME now{};
        GetLocalTime(&now);
        traces_.push_back(u"<trace time=\"" + ClockText(now) + u"\">" + TextOrEmpty(value->bstrVal) + u"</trace>");
      }
      return E_NOTIMPL;
    default:
      return E_NOTIMPL;
  }
}

HRESULT CDSScanResultItemImp::GetProperty(DWORD id, VARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  return AnswerProperty(id, value);
}

// Simple ids answer from their fields; the others are worked out at the time of the call, so their
// answer can change as records, flags or paths do.
HRESULT CDSScanResultItemImp::AnswerProperty(DWORD id, VARIANT* value) {
  switch (id) {
    case kItemPropCallerData:
      value->vt = VT_BYREF;
      value->byref = callerData_;
      return S_OK;
    case kPropFlagFirst: AnswerBool(value, (propertyFlags_ & 0x1) != 0); return S_OK;
    case kPropFlagSecond: AnswerBool(value, (propertyFlags_ & 0x2) != 0); return S_OK;
    case kItemPropDiscard: AnswerBool(value, (propertyFlags_ & 0x4) != 0); return S_OK;
    case kItemPropDecidingEngine: AnswerUi4(value, DecidingEngine()); return S_OK;
    case kItemPropFixActionText: {
      char16_t text[kFixActionTextChars] = {};
      // The variant is input as well as output here: its ulVal is handed to BuildFixActionText
      // before the text overwrites it.
      if (BuildFixActionText(this, value->ulVal, text) == 0 || text[0] == u'\0') return E_NOTIMPL;
      return AnswerText(value, text);
    }
    case kItemPropResultState: {
      // Starting at 1 makes the answer true if the call below leaves the state unset.
      DWORD state = 1;
      GetItemResultState(this, &state);
      AnswerBool(value, state != 0);
      return S_OK;
    }
    case kItemPropLinkedText: {
      char16_t text[kReportPathChars] = {};
      if (GetItemLinkedDisplayText(this, text) == 0) return E_NOTIMPL;
      return AnswerText(value, text);
    }
    case kItemPropMemberPath: {
      char16_t text[kReportPathChars] = {};
      if (FormatContainerMemberPath(this, text) != S_OK || text[0] == u'\0') return E_NOTIMPL;
      return AnswerText(value, text);
    }
    // The mask 0xA100 includes the quarantine flag 0x100, so an item that went through
    // MarkDamagedArchive answers true.
    case kItemPropFixActionsPending: AnswerBool(value, (fixFlags_ & kFixFlagsPendingMask) != 0); return S_OK;
    case kItemPropLargeFile: return AnswerLargeFile(value);
    case kItemPropAsLoggedOnUser: AnswerBool(value, prop12_ != 0); return S_OK;
    case kItemPropSampleWanted: AnswerBool(value, prop14_ != 0); return S_OK;
    case kItemPropNoRedirection: AnswerBool(value, prop23_ != 0); return S_OK;
    case 13: AnswerUi4(value, prop13_); return S_OK;
    case 15: AnswerI4(value, prop15_); return S_OK;
    case 16: AnswerI4(value, prop16_); return S_OK;
    case 18: AnswerI4(value, prop18_); return S_OK;
    case 22: AnswerI4(value, prop22_); return S_OK;
    case 17:
      value->vt = VT_R8;
      value->dblVal = prop17_;
      return S_OK;
    case 24: return AnswerText(value, prop24_);
    case kItemPropNamingSettled:
    case 26:
    case 29:
    case 30:
    case 32: {
      const DWORD stored = id == kItemPropNamingSettled ? prop25_ : id == 26 ? prop26_ : id == 29 ? prop29_ : id == 30 ? prop30_ : prop32_;
      value->vt = VT_BOOL;
      // Taking the low 16 bits undoes the sign extension: 0xFFFFFFFF comes back as VARIANT_TRUE,
      // and a stored 1 as 1.
      value->boolVal = static_cast<VARIANT_BOOL>(stored & 0xFFFF);
      return S_OK;
    }
    case kItemPropPackageGet: {
      ComPtr<IPackageItem> package = PackageOf(enumItem_);
      return package ? package->GetProperty(kPackagePropForwardGet, value) : E_NOTIMPL;
    }
    case kItemPropScanItemRecord: return AnswerText(value, ScanItemRecord());
    case kItemPropSourceKind: {
      // The report builders' item records come with a later stage; until then the typed-source
      // kind answers alone.
      ComPtr<IAutorunItem> source = SourceOf(enumItem_);
      if (!source) return E_NOTIMPL;
      // GetPosition supplies the source kind; GetPath compares the same value with 9000.
      AnswerUi4(value, source->GetPosition());
      return S_OK;
    }
    default:
      return E_NOTIMPL;
  }
}

// A record from an engine other than the decision engine that carries the item's own threat id
// wins at once, unless that id is the undecided 2000. Failing that, the highest level wins and
// flags break a tie: level 60 with flags 3 beats level 60 with flags 2, and both beat level 40.
DWORD CDSScanResultItemImp::DecidingEngine() const {
  DWORD answer = 0;
  bool found = false;
  bool locked = false;
  DWORD bestLevel = 0;
  DWORD bestFlags = 0;
  for (const EngineResultRecord* record : records_) {
    // A record without a threat kind takes no part, not even when its threat id matches.
    if (record->threatKind == 0) continue;
    if (record->engineId != kEngineIdDecision && record->threatId != kThreatIdUndecided &&
        record->threatId == threatId_) {
      return record->engineId;
    }
    if (record->flags <= 1) continue;
    // Once a locking record with flags above 1 is seen, the level comparison can no longer change
    // the answer. A later record matching the threat id still can, since it returns directly.
    if (record->engineId == kEngineIdLocking) {
      answer = kEngineIdLocking;
      found = true;
      locked = true;
    }
    // Flags are at least 2 here and the best values start at 0, so the first record to arrive wins
    // even with level 0.
    if (record->level > bestLevel || (record->level == bestLevel && record->flags > bestFlags)) {
      bestLevel = record->level;
      bestFlags = record->flags;
      if (!locked) {
        answer = record->engineId;
        found = true;
      }
    }
  }
  return found ? answer : kEngineIdDecision;
}

// Rewrites the item's verdict first and then the archive engine's record, so that both name the
// same threat id.
void CDSScanResultItemImp::MarkDamagedArchive() {
  // This is an assignment, not an added bit: fix flags set earlier are dropped.
  fixFlags_ = kFixFlagsQuarantine;
  threatId_ = kThreatIdDamagedArchive;
  ReplaceBstrField(&threatName_, LangTextBadArchive.c_str());
  threatLevel_ = kDamagedArchiveLevel;
  EngineResultRecord* archive = FindRecord(kEngineIdArchive);
  // Without an archive record the item's own fields are already marked, and there is nothing
  // further to change.
  if (archive == nullptr) return;
  archive->threatId = kThreatIdDamagedArchive;
  // Flags of 2 are enough to pass the test for values above 1 in DecidingEngine.
  archive->flags = 2;
  // From here on the record no longer answers to the archive engine's id in FindRecord.
  archive->engineId = kEngineIdDecision;
  ReplaceBstrField(&archive->threatName, LangTextBadArchive.c_str());
  ReplaceBstrField(&archive->description, LangTextBadArchiveAdvice.c_str());
}

// Tries three signs in turn: the size of the outer file when the path names a member, the file
// kind, and finally whether the enumeration item offers the large-file interface.
HRESULT CDSScanResultItemImp::AnswerLargeFile(VARIANT* value) {
  if (fileInfo_ == nullptr) return E_FAIL;
  const std::u16string_view path = GetPath();
  // The first separator counts, so a nested path such as a.zip=>b.zip=>c.txt is cut down to a.zip.
  const std::size_t member = path.find(u"=>");
  if (member != std::u16string_view::npos) {
    // The size call needs a null-terminated string, which a view into the middle of the path is
    // not, hence the copy.
    const std::u16string outer(path.substr(0, member));
    ULONGLONG size = 0;
    // An unreadable or smaller outer file does not settle the answer; the remaining tests still
    // run.
    if (GetFileSize64(outer.c_str(), &size) != 0 && size > kLargeOuterFileSize) {
      AnswerBool(value, true);
      return S_OK;
    }
  }
  const DWORD kind = fileInfo_->GetFileKind();
  bool large = kind == kFileKindLarge || kind == kFileKindLargeAlt;
  if (!large && enumItem_ != nullptr) {
    ComPtr<IUnknown> largeItem;
    large = enumItem_->QueryInterface(IID_ILargeFileItem, largeItem.ReceiveVoid()) == S_OK && largeItem;
  }
  AnswerBool(value, large);
  return S_OK;
}

std::u16string CDSScanResultItemImp::ScanItemRecord() {
  std::u16string traces;
  // Traces were stored as markup and are joined without escaping, one per line; the path below is
  // plain text and does get escaped.
  for (const std::u16string& line : traces_) traces.append(line).append(u"\r\n");
  FILETIME local{};
  SYSTEMTIME created{};
  FileTimeToLocalFileTime(&created_, &local);
  FileTimeToSystemTime(&local, &created);
  std::u16string out = u"<scanitem time=\"" + ClockText(created) + u"\">\r\n\t<enumid>";
  // The signed cast makes the type of an item without an enumeration item, 0xFFFFFFFF, appear as
  // -1.
  AppendNumber(&out, static_cast<LONG>(GetItemType()));
  out += u"</enumid>\r\n\t" + Element(u"filename", EscapeXmlText(GetPath())) + u"\r\n\t" +
         Element(u"traces", traces) + u"\r\n</scanitem>";
  return out;
}

DWORD CDSScanResultItemImp::GetKind() {
  return PackageOf(enumItem_) ? kEnumKindPackageEntry : kEnumKindFile;
}

// The display path replaces the real one just for item type 1 whose source kind is 9000. The
// result is not null, which lets AnswerLargeFile build a view from it directly. The pointer is
// borrowed, and setting the display path again can invalidate it.
LPCWSTR CDSScanResultItemImp::GetPath() {
  if (!displayPath_.empty() && GetItemType() == 1) {
    ComPtr<IAutorunItem> source = SourceOf(enumItem_);
    if (source && source->GetPosition() == kSourceKindPluginFiles) return displayPath_.c_str();
  }
  if (enumItem_ != nullptr) return TextOrEmpty(enumItem_->GetPath(0));
  return u"";
}

HRESULT CDSScanResultItemImp::Reserved7() { return E_NOTIMPL; }

HRESULT CDSScanResultItemImp::CallPackageItem(ULONG_PTR argument) {
  if (enumItem_ == nullptr) return E_INVALIDARG;
  ComPtr<IPackageItem> package = PackageOf(enumItem_);
  if (!package) return E_FAIL;
  // The integer argument carries the address of an interface pointer, which the package item is
  // asked to fill.
  return package->GetContent(reinterpret_cast<IUnknown**>(argument));
}

DWORD CDSScanResultItemImp::GetItemType() { return enumItem_ != nullptr ? enumItem_->GetItemType() : 0xFFFFFFFF; }
// This pointer and the enumeration item below are handed out without AddRef; a caller that keeps
// one beyond the item's life must add its own reference.
IFileInfo* CDSScanResultItemImp::GetFileInfo() { return fileInfo_; }
IZorEnumItem* CDSScanResultItemImp::GetEnumItem() { return enumItem_; }

HRESULT CDSScanResultItemImp::SetState(DWORD state) {
  state_ = state;
  return S_OK;
}
DWORD CDSScanResultItemImp::GetState() { return state_; }

HRESULT CDSScanResultItemImp::SetDispatchId(DWORD id) {
  dispatchId_ = id;
  return S_OK;
}
DWORD CDSScanResultItemImp::GetDispatchId() { return dispatchId_; }

// The list holds pointers to separately allocated records that are freed in the destructor, so a
// returned record keeps its address while more are added. It stays the item's property.
EngineResultRecord* CDSScanResultItemImp::FindRecord(DWORD engineId) const {
  for (EngineResultRecord* record : records_) {
    if (record->engineId == engineId) return record;
  }
  return nullptr;
}

// The first result under an engine id appends a record; later ones overwrite it in place, so the
// order stays that of first arrival. Texts are copied and null ones become empty.
HRESULT CDSScanResultItemImp::SetEngineResult(const EngineResultRecord* record) {
  if (record == nullptr) return E_INVALIDARG;
  EngineResultRecord* stored = FindRecord(record->engineId);
  if (stored == nullptr) {
    stored = new EngineResultRecord{};
    stored->size = sizeof(EngineResultRecord);
    stored->engineId = record->engineId;
    records_.push_back(stored);
  }
  // An update keeps the fix result and the reserved value of the stored record.
  stored->flags = record->flags;
  stored->threatId = record->threatId;
  stored->threatKind = record->threatKind;
  stored->level = record->level;
  stored->value = record->value;
  stored->count = record->count;
  stored->extraFlags = record->extraFlags;
  for (auto [field, text] : {std::pair{&stored->threatName, record->threatName},
                             std::pair{&stored->description, record->description},
                             std::pair{&stored->text, record->text}}) {
    // The old text goes before the new one is copied, so the incoming record must not share its
    // strings with the stored one.
    SysFreeString(*field);
    *field = CopyOrEmpty(text);
  }
  return S_OK;
}

HRESULT CDSScanResultItemImp::FindEngineResult(DWORD engineId, EngineResultRecord** record) {
  if (record == nullptr) return E_INVALIDARG;
  *record = FindRecord(engineId);
  // The 1 equals S_FALSE, which the SUCCEEDED macro accepts. Callers have to compare with S_OK or
  // test the pointer.
  return *record != nullptr ? S_OK : 1;
}

// Lets a caller walk the records by counting up from 0 until the answer is no longer S_OK.
HRESULT CDSScanResultItemImp::GetEngineResultAt(DWORD index, EngineResultRecord** record) {
  if (record == nullptr) return E_INVALIDARG;
  *record = index < records_.size() ? records_[index] : nullptr;
  return *record != nullptr ? S_OK : 1;
}

HRESULT CDSScanResultItemImp::SetThreatClass(LPCWSTR threatClass) {
  // The pointer is kept without a copy, so the text must outlive its use by the item. Null is
  // allowed, and GetThreatClass then returns null where the text getters below give an empty
  // string.
  threatClass_ = threatClass;
  return S_OK;
}
LPCWSTR CDSScanResultItemImp::GetThreatClass() { return threatClass_; }

HRESULT CDSScanResultItemImp::SetThreatLevel(DWORD level) {
  threatLevel_ = level;
  return S_OK;
}
DWORD CDSScanResultItemImp::GetThreatLevel() { return threatLevel_; }

HRESULT CDSScanResultItemImp::SetNote1(LPCWSTR text) { return ReplaceBstrField(&note1_, text) ? S_OK : E_OUTOFMEMORY; }
LPCWSTR CDSScanResultItemImp::GetNote1() { return TextOrEmpty(note1_); }
HRESULT CDSScanResultItemImp::SetNote2(LPCWSTR text) { return ReplaceBstrField(&note2_, text) ? S_OK : E_OUTOFMEMORY; }
LPCWSTR CDSScanResultItemImp::GetNote2() { return TextOrEmpty(note2_); }
HRESULT CDSScanResultItemImp::SetThreatName(LPCWSTR name) {
  return ReplaceBstrField(&threatName_, name) ? S_OK : E_OUTOFMEMORY;
}
LPCWSTR CDSScanResultItemImp::GetThreatName() { return TextOrEmpty(threatName_); }
HRESULT CDSScanResultItemImp::SetThreatDesc(LPCWSTR desc) {
  return ReplaceBstrField(&threatDesc_, desc) ? S_OK : E_OUTOFMEMORY;
}
LPCWSTR CDSScanResultItemImp::GetThreatDesc() { return TextOrEmpty(threatDesc_); }

HRESULT CDSScanResultItemImp::SetFixFlags(DWORD flags) {
  fixFlags_ = flags;
  return S_OK;
}
DWORD CDSScanResultItemImp::GetFixFlags() { return fixFlags_; }
HRESULT CDSScanResultItemImp::SetTrustMark(DWORD mark) {
  trustMark_ = mark;
  return S_OK;
}
DWORD CDSScanResultItemImp::GetTrustMark() { return trustMark_; }
HRESULT CDSScanResultItemImp::SetThreatId(DWORD id) {
  threatId_ = id;
  return S_OK;
}
DWORD CDSScanResultItemImp::GetThreatId() { return threatId_; }
HRESULT CDSScanResultItemImp::SetRecordMark(DWORD mark) {
  recordMark_ = mark;
  return S_OK;
}
// Gives the item's own string, which may be null, unlike GetNote3. The destructor frees it, so the
// caller must not.
BSTR CDSScanResultItemImp::GetNote3Raw() { return note3_; }
HRESULT CDSScanResultItemImp::SetNote3(LPCWSTR text) { return ReplaceBstrField(&note3_, text) ? S_OK : E_OUTOFMEMORY; }
LPCWSTR CDSScanResultItemImp::GetNote3() { return TextOrEmpty(note3_); }
HRESULT CDSScanResultItemImp::SetDetectedMark(DWORD mark) {
  detectedMark_ = mark;
  return S_OK;
}
DWORD CDSScanResultItemImp::GetDetectedMark() { return detectedMark_; }

// The text is rebuilt in a member on each call, so a returned pointer is good until the next call
// or the item's end. Without an enumeration item the result is empty, even if a threat name is
// set.
LPCWSTR CDSScanResultItemImp::GetThreatInfoXml() {
  threatInfo_.clear();
  if (enumItem_ == nullptr) return threatInfo_.c_str();
  winsim::Variant details;
  // Details of another type, or a failed query, are passed over, and the result then consists of
  // the threat_info element alone.
  if (enumItem_->GetProperty(kEnumPropDetails, details.get()) == S_OK && details->vt == VT_BSTR) {
    threatInfo_ = TextOrEmpty(details->bstrVal);
  }
  // Class, name and description are plain text and get escaped, whereas the details above are
  // taken over as they come.
  const std::u16string inner = Element(u"threat_class", EscapeXmlText(TextOrEmpty(threatClass_))) +
                               Element(u"threat_name", EscapeXmlText(GetThreatName())) +
                               Element(u"threat_desc", EscapeXmlText(GetThreatDesc()));
  threatInfo_ += Element(u"threat_info", inner);
  return threatInfo_.c_str();
}

}  // namespace pellan3
