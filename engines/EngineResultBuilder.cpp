/*
 * Caps answer texts and manages an engine result record from its zeroed start to the release of
 * its texts.
 */
#include "engines/EngineResultBuilder.h"

#include "winsim/oleaut.h"

namespace pellan3 {

std::u16string CappedAnswerText(std::u16string_view text) {
  if (text.size() <= kAnswerTextUnits) return std::u16string(text);
  std::size_t length = kAnswerTextUnits;
  const char16_t last = text[length - 1];
  // A high surrogate in the last kept unit has lost its partner, so 511 units remain instead of
  // 512.
  if (last >= 0xD800 && last <= 0xDBFF) --length;
  return std::u16string(text.substr(0, length));
}

EngineResultBuilder::EngineResultBuilder(DWORD engineId) : record_{} {
  record_.size = sizeof(EngineResultRecord);
  record_.engineId = engineId;
}

EngineResultBuilder::~EngineResultBuilder() {
  // SysFreeString accepts null, so texts never set need no test.
  SysFreeString(record_.threatName);
  SysFreeString(record_.description);
  SysFreeString(record_.text);
}

HRESULT EngineResultBuilder::SubmitTo(IDSScanResultItem* item) const {
  if (item == nullptr) return E_INVALIDARG;
  return item->SetEngineResult(&record_);
}

}  // namespace pellan3
