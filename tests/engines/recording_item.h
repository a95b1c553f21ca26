// A scan-result item for engine tests: it keeps a copy of every engine result record handed to
// it (texts copied into owned strings, since the sender frees its own) and answers the rest with
// neutral values. One thread at a time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pellan3/ScanResultItem.h"
#include "support/neutral_scan_item.h"
#include "support/stack_double.h"

namespace pellan3::testing {

struct StoredResult {
  EngineResultRecord numbers{};  // text pointers cleared
  std::optional<std::u16string> threatName, description, text;  // empty optional = null text
};

class RecordingItem final : public StackDouble<NeutralScanItem> {
 public:
  RecordingItem() : StackDouble(IID_IDSScanResultItem) {}
  DWORD GetKind() override { return 1; }
  DWORD GetItemType() override { return 0xFFFFFFFF; }
  HRESULT SetEngineResult(const EngineResultRecord* record) override {
    StoredResult stored;
    stored.numbers = *record;
    stored.numbers.threatName = stored.numbers.description = stored.numbers.text = nullptr;
    auto copy = [](BSTR text) {
      return text != nullptr ? std::optional<std::u16string>(text) : std::nullopt;
    };
    stored.threatName = copy(record->threatName);
    stored.description = copy(record->description);
    stored.text = copy(record->text);
    results.push_back(stored);
    return answer;
  }

  std::vector<StoredResult> results;
  HRESULT answer = S_OK;
};

}  // namespace pellan3::testing
