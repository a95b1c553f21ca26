#include "engines/EngineResultBuilder.h"

#include "winsim/oleaut.h"

namespace pellan3 {

EngineResultBuilder::EngineResultBuilder(DWORD engineId) : record_{} {
  record_.size = sizeof(EngineResultRecord);
  record_.engineId = engineId;
}

EngineResultBuilder::~EngineResultBuilder() {
  SysFreeString(record_.threatName);
  SysFreeString(record_.description);
  SysFreeString(record_.text);
}

HRESULT EngineResultBuilder::SubmitTo(IDSScanResultItem* item) const {
  if (item == nullptr) return E_INVALIDARG;
  return item->SetEngineResult(&record_);
}

}  // namespace pellan3
