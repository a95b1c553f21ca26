#include "core/SignatureError.h"

#include "core/ErrorTrace.h"

namespace pellan3 {

// The signature check records into the thread's shared error record; a failure to get a record
// (the store's protocol errors) must not escape the check, so it is dropped here.
void RecordSignatureError(DWORD libraryCode) {
  try {
    ErrorTrace::ReportLibraryError(0, 0, libraryCode);
  } catch (std::int32_t) {
  }
}

void RecordSignatureWin32Error() {
  try {
    ErrorTrace::ReportError(0, 0, "", 0);
  } catch (std::int32_t) {
  }
}

SignatureErrorRecord LastSignatureError() {
  try {
    const ErrorTrace::ErrorRecordBody* body = ErrorTrace::CurrentRecord();
    if (body == nullptr) return {};
    if (body->kind == kThreadErrorSystem) return {true, body->code};
    if (body->kind == kThreadErrorLibrary) return {false, body->code};
  } catch (std::int32_t) {
  }
  return {};
}

void ClearSignatureError() {
  try {
    if (ErrorTrace::ErrorRecordBody* body = ErrorTrace::CurrentRecord()) {
      body->kind = 0;
      body->code = 0;
    }
  } catch (std::int32_t) {
  }
}

}  // namespace pellan3
