// CVyxScan2: the cloud model query client. It binds the communication client of skycomm2.dll
// (beside this library) and the model feature library zorvyx.dll (from the caller's folder),
// keeps the identity values every request carries and the options, and runs a query of a batch
// of sample records through the wire format of engines/VyxQuery.h. CServerCfg receives the
// server configuration the communication library pushes from its own thread.
// The client serves one caller at a time (its owner serialises calls); only CServerCfg is
// reached from another thread, and it takes its own lock.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engines/VyxQuery.h"
#include "pellan3/ModelQuery.h"
#include "winsim/types.h"

namespace pellan3 {

class CServerCfg final : public IZorCommXCallback {
 public:
  // Takes only kind 1 and only the first non-null text; splits it into "key=value" lines.
  LONG OnConfig(DWORD kind, DWORD length, LPCWSTR text) override;
  // The value stored under `key`; empty when none.
  std::u16string Get(const std::u16string& key) const;
  std::map<std::u16string, std::u16string> Snapshot() const;

 private:
  mutable std::mutex lock_;
  bool taken_ = false;
  std::map<std::u16string, std::u16string> values_;
};

class CVyxScan2 final : public IVyxScan2 {
 public:
  // A new client with the defaults; null when memory runs out.
  static CVyxScan2* Create();

  BOOL IsReady() override { return comm_ != nullptr; }
  // 1 when the communication client is configured and the feature library bound (at once when
  // both already are); 0 otherwise, and then what this call bound is given back, so a later Init
  // tries again instead of answering 1 for a client that cannot query.
  DWORD Init(LPCWSTR featureLibraryFolder) override;
  bool Query(VyxSampleRecord* records, DWORD count, LPCWSTR appExt, BOOL copy) override {
    return DoQuery(records, count, appExt, copy != FALSE, nullptr, nullptr);
  }
  DWORD Reserved3(DWORD, DWORD, DWORD, DWORD) override { return 0; }
  DWORD Reserved4() override { return 0; }
  DWORD Reserved5() override { return 0; }
  DWORD Cancel() override;
  LONG* GetLastError(LONG* out) override;
  void SetOption(DWORD id, LPCWSTR text) override;
  LPCWSTR GetOption(DWORD id) override;
  void Release() override { delete this; }
  DWORD Reserved11() override { return 1; }
  ~CVyxScan2() override;

  // The full query: false with the last error set where one applies (1 no client or empty
  // batch, 2 sending, 4 a refused answer).
  bool DoQuery(VyxSampleRecord* records, DWORD count, LPCWSTR appExt, bool copy, const DWORD* redirection,
               const VyxExtraDigest* extra);

  LONG LastError() const { return lastError_; }
  const std::vector<VyxQueryResult>& Results() const { return results_; }
  const CServerCfg& ServerConfig() const { return serverConfig_; }
  const VyxRequestValues& Values() const { return values_; }

  CVyxScan2(const CVyxScan2&) = delete;
  CVyxScan2& operator=(const CVyxScan2&) = delete;

 private:
  CVyxScan2();
  bool ConfigureCommClient();
  void ReleaseCommClient();
  void PrepareQuery();

  IZorCommXClient* comm_ = nullptr;
  HMODULE commModule_ = nullptr;
  LONG lastError_ = -1;
  VyxFeatureLib features_;
  VyxRequestValues values_;
  std::vector<VyxQueryResult> results_;
  CServerCfg serverConfig_;
  std::map<DWORD, std::u16string> options_;
  std::u16string queryUrl_, confUrl1_, confUrl2_;
  DWORD timeoutMs_ = 20000;
  DWORD switch_ = 0;
};

}  // namespace pellan3
