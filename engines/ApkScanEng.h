// CApkScanEng: the APK scan wrapper. It asks the cloud scan library about an array of caller
// records (pellan3/CloudScanLibrary.h), one file each, in APK mode (file type "apk", digests and
// fingerprints when the library offers them, the upload flag) or in model mode (the model entries
// and the APK model library's features for each path). The cloud APK engines hold one each; a
// host makes more through its table. One caller at a time; Cancel from any thread, and the
// cancel flag stays set for the wrapper's life (the engines clear it through ClearCancel when
// they are reset).
#pragma once

#include <atomic>
#include <string>

#include "pellan3/CloudScanLibrary.h"
#include "winsim/types.h"

namespace pellan3 {

inline constexpr DWORD kApkDefaultTimeoutMs = 20000;
inline constexpr LONG kApkVerdictLevel = 70;

class CApkScanEng final : public IApkScanEng {
 public:
  // A new wrapper with the defaults; null when memory runs out.
  static CApkScanEng* Create();

  // Takes a binding of "<folder>\skyprobe.dll" (the folder cut to 259 characters) and calls
  // InitZorNetBaseDll with this library's name + "..\..\ZorNetBase.dll": 1 when both succeed;
  // 0 when binding fails or the initialisation does not answer 1 (the binding is then given back).
  DWORD Init(LPCWSTR folder) override;
  // Gives back the binding this wrapper holds (if any). 0.
  DWORD Uninit() override;
  DWORD Release() override;
  HRESULT Query(ApkQueryRecord* records, DWORD count) override;
  DWORD Cancel() override;
  DWORD SetTimeout(DWORD milliseconds) override;
  DWORD SetProductCombo(LPCWSTR product, LPCWSTR combo) override;
  HRESULT Option(DWORD id, void* buffer, DWORD size) override;
  ~CApkScanEng() override;

  // For the owning engine's reset: forgets an earlier Cancel.
  void ClearCancel() { cancelled_.store(false); }
  DWORD Mode() const { return mode_; }
  const std::u16string& Product() const { return product_; }
  const std::u16string& Combo() const { return combo_; }

  CApkScanEng(const CApkScanEng&) = delete;
  CApkScanEng& operator=(const CApkScanEng&) = delete;

 private:
  CApkScanEng() = default;
  HRESULT RunQuery(BYTE* records, DWORD count, DWORD recordSize, bool model);

  std::u16string product_ = u"zorsafe";
  std::u16string combo_ = u"nimbus_sweep";
  DWORD timeoutMs_ = kApkDefaultTimeoutMs;
  std::atomic<bool> cancelled_{false};
  DWORD mode_ = kApkModeApk;
  bool holdsBinding_ = false;
};

}  // namespace pellan3
