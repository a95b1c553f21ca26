/*
 * Asks the cloud query library for verdicts on a batch of files and writes the answers into the
 * caller's records. Init takes a binding on the shared library interface, which Uninit or the
 * destructor gives back. Query checks the mode and the array, and RunQuery then builds one library
 * item per usable file, sends them all in one network query and maps the answers back to the
 * records by id. The mode set through Option selects APK digests or model features as the item's
 * content. Cancel sets a flag that RunQuery polls between steps.
 */
#include "engines/ApkScanEng.h"

#include <array>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "core/FeatureLibBinding.h"
#include "core/SelfModule.h"
#include "core/CloudQueryApi.h"
#include "winsim/file.h"
#include "winsim/oleaut.h"

namespace pellan3 {
namespace {

constexpr std::size_t kFolderChars = 259;

bool KnownSize(DWORD size) {
  return size == kApkRecordSizeBasic || size == kApkRecordSizeUpload || size == kApkRecordSizeFull;
}

// One caller record inside an array whose stride is the first record's size: fields are copied in
// and out, so a short stride never leads to a misaligned access.
class RecordView {
 public:
  explicit RecordView(BYTE* at) : at_(at) {}
  template <class T>
  T Read(std::size_t offset) const {
    T value{};
    std::memcpy(&value, at_ + offset, sizeof value);
    return value;
  }
  template <class T>
  void Write(std::size_t offset, T value) {
    std::memcpy(at_ + offset, &value, sizeof value);
  }
  DWORD Size() const { return Read<DWORD>(offsetof(ApkQueryRecord, size)); }
  LPCWSTR Path() const { return Read<LPCWSTR>(offsetof(ApkQueryRecord, path)); }
  // Frees the string already in the record, so the caller must pass these fields as null or as
  // valid BSTRs; the new string is the caller's to free.
  void ReplaceText(std::size_t offset, const char16_t* text, DWORD length) {
    BSTR old = Read<BSTR>(offset);
    SysFreeString(old);
    Write<BSTR>(offset, SysAllocStringLen(text, length));
  }

 private:
  BYTE* at_;
};

// The answered text of one item, at most 512 units, whatever length the library claims.
DWORD ReadText(DWORD (CloudQueryApi::*read)(CloudQueryHandle, LPWSTR, DWORD, DWORD*) const, CloudQueryHandle item,
               std::array<char16_t, kCloudQueryTextUnits + 1>* buffer) {
  // The buffer has one unit more than the library is told of, which keeps room for a terminating
  // null.
  buffer->fill(0);
  DWORD length = 0;
  if ((GetCloudQueryApi().*read)(item, buffer->data(), kCloudQueryTextUnits, &length) == 0) return 0;
  (*buffer)[kCloudQueryTextUnits] = 0;
  DWORD units = 0;
  while (units < kCloudQueryTextUnits && (*buffer)[units] != 0) ++units;
  // The shorter of the real text and the claimed length wins, and a claimed length of 0 is taken
  // as not given. With a null after 40 units, a claim of 600 gives 40, a claim of 10 gives 10 and
  // a claim of 0 gives 40.
  return std::min(units, length == 0 ? units : std::min<DWORD>(length, kCloudQueryTextUnits));
}

// One file's digests; the fingerprint buffer comes from the library and must go back through
// FreeData.
struct DigestSlot {
  BYTE sha1[20] = {};
  BYTE* fingerprint = nullptr;
  DWORD length = 0;
};

// False for a null or empty path, a missing file or a directory. The size joins two 32-bit halves:
// high 1 and low 0 make 4294967296 bytes.
bool RegularFileSize(LPCWSTR path, ULONGLONG* size) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (path == nullptr || path[0] == 0 || !GetFileAttributesExW(path, GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return false;
  *size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

}  // namespace

CApkScanEng* CApkScanEng::Create() { return new (std::nothrow) CApkScanEng(); }

CApkScanEng::~CApkScanEng() { Uninit(); }

DWORD CApkScanEng::Init(LPCWSTR folder) {
  // A repeated Init must not bind again, because Uninit gives back just one binding.
  if (holdsBinding_) return 1;
  CloudQueryApi& api = GetCloudQueryApi();
  std::u16string path;
  if (folder != nullptr) {
    path.assign(folder);
    // Only the folder is cut to the limit; the separator and the library's file name are added
    // afterwards and stay whole.
    if (path.size() > kFolderChars) path.resize(kFolderChars);
    path += u"\\";
    path += kCloudScanLibraryFileName;
  }
  if (api.Bind(folder != nullptr ? path.c_str() : nullptr) == 0) return 0;
  const std::u16string netBase = SelfModuleRelativePath(u"..\\..\\ZorNetBase.dll");
  // Without the network base the binding is of no use, so it is given back before failure is
  // reported.
  if (api.InitNetBase(netBase.c_str()) != 1) {
    api.Unbind();
    return 0;
  }
  holdsBinding_ = true;
  return 1;
}

DWORD CApkScanEng::Uninit() {
  if (holdsBinding_) GetCloudQueryApi().Unbind();
  holdsBinding_ = false;
  return 0;
}

DWORD CApkScanEng::Release() {
  // There is no reference count: one call destroys the object, so it has to come from Create and
  // must not be used afterwards.
  delete this;
  return 0;
}

DWORD CApkScanEng::Cancel() {
  // Does not interrupt a network query under way; RunQuery sees the flag when that call returns
  // and drops the answers.
  cancelled_.store(true);
  return 0;
}

DWORD CApkScanEng::SetTimeout(DWORD milliseconds) {
  timeoutMs_ = milliseconds;
  return timeoutMs_;
}

DWORD CApkScanEng::SetProductCombo(LPCWSTR product, LPCWSTR combo) {
  product_ = product != nullptr ? product : u"";
  combo_ = combo != nullptr ? combo : u"";
  return 0;
}

HRESULT CApkScanEng::Option(DWORD id, void* buffer, DWORD size) {
  if (id != kApkOptionSetMode && id != kApkOptionGetMode) return E_NOTIMPL;
  if (buffer == nullptr || size != sizeof(DWORD)) return E_INVALIDARG;
  if (id == kApkOptionGetMode) {
    // Copied bytewise, so the caller's buffer needs no particular alignment.
    std::memcpy(buffer, &mode_, sizeof mode_);
    return S_OK;
  }
  DWORD mode = 0;
  std::memcpy(&mode, buffer, sizeof mode);
  if (mode != kApkModeApk && mode != kApkModeModel) return E_INVALIDARG;
  mode_ = mode;
  return S_OK;
}

HRESULT CApkScanEng::Query(ApkQueryRecord* records, DWORD count) {
  if (mode_ != kApkModeApk && mode_ != kApkModeModel) return E_INVALIDARG;
  // The first record's size becomes the stride for the whole array, so it must be one of the known
  // sizes.
  if (records == nullptr || count == 0 || !KnownSize(records->size)) return E_INVALIDARG;
  if (!GetCloudQueryApi().IsBound()) return E_FAIL;
  return RunQuery(reinterpret_cast<BYTE*>(records), count, records->size, mode_ == kApkModeModel);
}

HRESULT CApkScanEng::RunQuery(BYTE* records, DWORD count, DWORD recordSize, bool model) {
  const CloudQueryApi& api = GetCloudQueryApi();
  using E = CloudQueryApi;
  if (model && !api.HasModelEntries()) return E_FAIL;
  // All three entries are required together: computing the digest, attaching it to the item and
  // freeing its buffer. If one is missing, the query goes ahead without digests.
  const bool fingerprints = !model && api.Has(E::kCloudQuerySetItemCustomSha1AndCustomFingerPrint) &&
                            api.Has(E::kApkFreeData) && api.Has(E::kCloudQueryCalcFileMfSha1AndFingerprintW);
  std::vector<DigestSlot> digests(fingerprints ? count : 0);
  // The index is widened before the multiplication, so on 64-bit builds a large array does not
  // wrap the offset at 32 bits.
  auto record = [&](DWORD index) { return RecordView(records + static_cast<std::size_t>(index) * recordSize); };

  const CloudQueryHandle context = api.CreateContext();
  const CloudQueryHandle array = context != 0 ? api.CreateItemArray() : 0;
  // 1 is S_FALSE. It remains the result when the context or the array cannot be made, or when the
  // number of answers differs from the number of items sent.
  HRESULT result = 1;
  if (context != 0 && array != 0) {
    api.SetHeader(context);
    const CloudQueryHandle templateItem = api.CreateItem();
    std::map<DWORD, DWORD> recordOfId;  // id given to the library -> record index
    DWORD nextId = 1;
    bool cancelled = false;
    for (DWORD i = 0; i < count && !cancelled; ++i) {
      if (cancelled_.load()) {
        cancelled = true;
        break;
      }
      RecordView view = record(i);
      ULONGLONG size = 0;
      // A record with an unknown size or without a regular file is skipped and its fields stay as
      // the caller left them; the batch goes on.
      if (!KnownSize(view.Size()) || !RegularFileSize(view.Path(), &size)) continue;
      if (api.Append(array, templateItem) == 0) continue;
      // Append adds at the end, so the new item is the last one.
      const CloudQueryHandle item = api.ItemAt(array, api.ArraySize(array) - 1);
      if (cancelled_.load()) {
        cancelled = true;
        break;
      }
      api.SetPathAndSize(item, view.Path(), size);
      api.SetQueryFlags(item);
      api.SetQueryType(item);
      api.SetQueryFlag(item);
      if (model) {
        api.SetModelId(item, nextId);
        api.SetModelInfo(item, size);
        BYTE* features = nullptr;
        DWORD length = 0;
        // Missing features do not drop the item; it is sent with its path, size and model
        // information alone.
        if (FeatureLibBinding::Instance().Extract(const_cast<char16_t*>(view.Path()), &features, &length, nullptr) &&
            features != nullptr && length != 0)
          api.SetModelFeatures(item, features, length);
      } else {
        api.SetApkId(item, nextId);
        api.SetApkFileType(item);
        if (fingerprints && i < digests.size()) {
          DigestSlot& slot = digests[i];
          if (api.FileDigest(view.Path(), slot.sha1, &slot.fingerprint, &slot.length) != 0)
            api.SetCustomDigest(item, slot.sha1, slot.fingerprint, slot.length);
        }
      }
      // Ids advance only for appended items, so they match array positions plus one. If record 1
      // of records 0 to 2 is skipped, id 1 stands for record 0 and id 2 for record 2.
      recordOfId[nextId++] = i;
    }
    api.DestroyItem(templateItem);
    if (cancelled) {
      result = kHresultCancelled;
    } else {
      const LONG answered = api.NetQuery(context, array, timeoutMs_);
      if (cancelled_.load()) {
        // Tested before the answer count, so a cancelled query reports cancellation whatever the
        // library returned.
        result = kHresultCancelled;
      } else if (answered >= 0 && static_cast<DWORD>(answered) == api.ArraySize(array)) {
        result = S_OK;
        std::array<char16_t, kCloudQueryTextUnits + 1> text{};
        for (DWORD index = 0; index < static_cast<DWORD>(answered); ++index) {
          // Records filled before this point keep their results even though the call reports
          // cancellation.
          if (cancelled_.load()) {
            result = kHresultCancelled;
            break;
          }
          const CloudQueryHandle item = api.ItemAt(array, index);
          // Position 1 looks up id 2, which in the example above leads to record 2.
          const auto found = recordOfId.find(index + 1);
          if (item == 0 || found == recordOfId.end()) continue;
          DWORD level = 0, second = 0;
          // An item without a level leaves its record untouched, and the overall result is still
          // S_OK.
          if (api.NetLevel(item, &level, &second) == 0) continue;
          RecordView view = record(found->second);
          const DWORD size = view.Size();
          // Compared as a signed number, so a level of 0xFFFFFFFF counts as -1.
          view.Write<LONG>(offsetof(ApkQueryRecord, verdict), static_cast<LONG>(level) >= kApkVerdictLevel ? 1 : 0);
          DWORD units = ReadText(&CloudQueryApi::SoftClass, item, &text);
          view.ReplaceText(offsetof(ApkQueryRecord, softClass), text.data(), units);
          units = ReadText(&CloudQueryApi::Description, item, &text);
          view.ReplaceText(offsetof(ApkQueryRecord, description), text.data(), units);
          if (!model && size >= kApkRecordSizeUpload)
            view.Write<DWORD>(offsetof(ApkQueryRecord, uploadFlag), api.UploadFlag(item));
          // The shorter record layouts end before these fields, so the record's own size decides
          // whether they are written.
          if (size >= kApkRecordSizeFull) {
            view.Write<BYTE>(offsetof(ApkQueryRecord, level), static_cast<BYTE>(level));
            view.Write<BYTE>(offsetof(ApkQueryRecord, second), static_cast<BYTE>(second));
            if (model) view.Write<DWORD>(offsetof(ApkQueryRecord, score), api.ModelScore(item));
          }
        }
      }
    }
  }
  // Reached on every path past the setup, cancellation included; the buffers stay allocated until
  // the network query is over.
  for (DigestSlot& slot : digests)
    if (slot.fingerprint != nullptr) api.FreeData(slot.fingerprint);
  if (array != 0) api.DestroyItemArray(array);
  if (context != 0) api.DestroyContext(context);
  return result;
}

}  // namespace pellan3
