// The statistics reporter object: keeps the product block and hands every record to the stand-in's
// record list (where tests read them). Record and Flush are safe from several threads.
#include <cstring>
#include <mutex>

#include "StandinObjects.h"
#include "pellan3/BaseLibraryObjects.h"

namespace zorbase {
namespace {

using namespace pellan3;

class StatReporterObject final : public Object<IBaseStatReporter> {
 public:
  StatReporterObject() : Object<IBaseStatReporter>(IID_BaseStatReporter) {}

  HRESULT Init(const BYTE* block) override {
    CountCall("StatInit");
    if (block == nullptr) return E_INVALIDARG;
    DWORD size = 0;
    std::memcpy(&size, block, sizeof(size));
    if (size != kStatProductBlockSize) return E_INVALIDARG;
    SetStatBlock(block);
    std::lock_guard<std::mutex> lock(mutex_);
    ready_ = true;
    return S_OK;
  }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Record(const char16_t* text) override {
    CountCall("StatRecord");
    if (text == nullptr) return E_POINTER;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!ready_) return E_UNEXPECTED;
    }
    AddStatRecord(text);
    return S_OK;
  }
  HRESULT Flush() override {
    CountCall("StatFlush");
    return S_OK;
  }

 private:
  std::mutex mutex_;
  bool ready_ = false;
};

}  // namespace

IUnknown* NewStatReporter() { return new StatReporterObject; }

}  // namespace zorbase
