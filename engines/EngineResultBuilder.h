// Building one engine result record and handing it to a scan item: the record starts zeroed with
// its size and the engine id, the engine fills what it knows, the item copies it, and the builder
// frees the record's three texts when it goes. A builder is used by one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pellan3/BstrField.h"
#include "pellan3/EngineResult.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/types.h"

namespace pellan3 {

// The longest answer text of the cloud that enters an item's result record.
inline constexpr std::size_t kAnswerTextUnits = 512;

// The first kAnswerTextUnits units of `text` (one less when the cut would split a surrogate pair).
std::u16string CappedAnswerText(std::u16string_view text);

class EngineResultBuilder {
 public:
  explicit EngineResultBuilder(DWORD engineId);
  ~EngineResultBuilder();
  EngineResultBuilder(const EngineResultBuilder&) = delete;
  EngineResultBuilder& operator=(const EngineResultBuilder&) = delete;

  // The record being built; its numeric fields are the caller's to fill. Its texts belong to the
  // builder: set them with the setters below, never by assignment.
  EngineResultRecord& Record() { return record_; }
  const EngineResultRecord& Record() const { return record_; }

  // Replace the threat name, description or text with a copy of `text` (null leaves the field
  // null). False when memory runs out (the field is then null).
  bool SetThreatName(LPCWSTR text) { return ReplaceBstrField(&record_.threatName, text); }
  bool SetDescription(LPCWSTR text) { return ReplaceBstrField(&record_.description, text); }
  bool SetText(LPCWSTR text) { return ReplaceBstrField(&record_.text, text); }

  // Hands the record to `item` (SetEngineResult, which stores a copy): the item's answer;
  // E_INVALIDARG for a null item. The builder keeps its record and may hand it again.
  HRESULT SubmitTo(IDSScanResultItem* item) const;

 private:
  EngineResultRecord record_;
};

}  // namespace pellan3
