// Owned BSTR fields of the records shared between modules (file record, engine result record):
// replacing one frees the old text and stores a copy, a null text leaving the field null.
// Pure helpers on the caller's field: one thread per record.
#pragma once

#include "winsim/oleaut.h"

namespace pellan3 {

// Replaces *field with a copy of `text` (null stays null). False when memory runs out; the field
// is then null.
inline bool ReplaceBstrField(BSTR* field, const OLECHAR* text) {
  SysFreeString(*field);
  *field = text != nullptr ? SysAllocString(text) : nullptr;
  return text == nullptr || *field != nullptr;
}

}  // namespace pellan3
