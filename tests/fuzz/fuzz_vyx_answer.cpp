// libFuzzer target: the model query's answer parser and its matching. Every input is an unpacked
// answer text. A successful parse leaves only results of accepted sample lines (each line ended
// by "\r\n"), a refused one sets last error 4, and matching the results to records made from
// their own digests must then find every one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engines/VyxQuery.h"
#include "winsim/oleaut.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellan3;
  VyxRequestValues values;
  VyxFeatureLib features;
  LONG lastError = -1;
  std::vector<VyxQueryResult> results;
  const VyxQuerySession session{values, features, nullptr, &lastError, &results};
  const bool parsed = VyxQuery::ParseAnswer(session, data, size);
  if (!parsed && lastError != kVyxErrorAnswer) std::abort();
  std::size_t lines = 0;
  for (std::size_t i = 0; i + 1 < size; ++i) lines += data[i] == '\r' && data[i + 1] == '\n';
  if (results.size() > lines) std::abort();
  if (!parsed) return 0;
  std::vector<VyxSampleRecord> records(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) std::memcpy(records[i].md5, results[i].md5, 16);
  if (!VyxQuery::CopyResults(results, records.data(), static_cast<DWORD>(records.size()))) std::abort();
  for (VyxSampleRecord& record : records) {
    if (record.firstText == nullptr || record.secondText == nullptr || record.thirdText == nullptr) std::abort();
    SysFreeString(record.firstText);
    SysFreeString(record.secondText);
    SysFreeString(record.thirdText);
  }
  return 0;
}
