// The removal information of one threat (IRemoveInfoImp, the IRemoveInfo of
// pellan3/RemoveInfo.h): display texts read from the extra-information XML that the item's file
// information carries, completed with the threat file's name and path. Loaded by one thread before
// the object is handed on; afterwards the texts are only read, and the state is a plain 32-bit
// value that one party writes while the other waits (the reference count is interlocked).
#pragma once

#include <atomic>
#include <string>

#include "pellan3/RemoveInfo.h"
#include "pellan3/XmlDocument.h"
#include "winsim/oleaut.h"
#include "winsim/types.h"

namespace pellan3 {

struct IDSScanResultItem;

// Element paths of the extra-information XML.
inline constexpr char16_t kRemoveInfoTitlePath[] = u"//extinfo/ds/dis/title";
inline constexpr char16_t kRemoveInfoContentPath[] = u"//extinfo/ds/dis/content";
inline constexpr char16_t kRemoveInfoUrlTextPath[] = u"//extinfo/ds/dis/urltxt";
inline constexpr char16_t kRemoveInfoUrlPath[] = u"//extinfo/ds/dis/url";
inline constexpr char16_t kRemoveInfoButtonPath[] = u"//extinfo/ds/dis/button";

class IRemoveInfoImp final : public IRemoveInfo {
 public:
  // Reference count 0, state 1, four empty texts, button 0. Throws std::bad_alloc (the
  // out-of-memory error) when an empty BSTR cannot be made.
  IRemoveInfoImp();
  IRemoveInfoImp(const IRemoveInfoImp&) = delete;
  IRemoveInfoImp& operator=(const IRemoveInfoImp&) = delete;

  HRESULT QueryInterface(const IID& iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT Reserved3() override;
  HRESULT Reserved4() override;
  HRESULT SetState(LONG state) override;
  HRESULT GetState(LONG* state) override;
  BSTR GetTitle() override;
  BSTR GetContent() override;
  BSTR GetUrlText() override;
  BSTR GetUrl() override;
  LONG GetButton() override;

  // Fills the texts from the item's file information: its second tagged text parsed as XML, its
  // path (at most 259 characters) as the full path and the part after the last '\\' as the file
  // name. Title and content get "%filename%" and "%fullpath%" replaced; every text gets "\\n"
  // (backslash, n) turned into a line feed; the button text is read as a decimal number (0 when
  // it is none). A missing element leaves its field as it was. True when the XML was parsed;
  // false (texts untouched) for a null item, an item without file information, or a tagged text
  // that is empty or does not parse.
  bool LoadDisplayInfo(IDSScanResultItem* item);

  // The threat file's path and name as LoadDisplayInfo took them.
  const std::u16string& FullPath() const { return fullPath_; }
  const std::u16string& FileName() const { return fileName_; }

  // Reads the single element `path` of `document` into *text (an owned BSTR replaced; the old
  // one freed), with the line-break rule and, when `replaceMacros`, the two macros.
  // S_OK; E_INVALIDARG for a null document, path or out, or when no element matches; the
  // element's text call's failure code.
  HRESULT ReadXmlText(IXmlNode* document, LPCWSTR path, BSTR* text, bool replaceMacros) const;

 private:
  ~IRemoveInfoImp();

  std::atomic<ULONG> refs_{0};
  std::atomic<LONG> state_{kRemoveInfoInitialState};
  BSTR title_ = nullptr;
  BSTR content_ = nullptr;
  BSTR urlText_ = nullptr;
  BSTR url_ = nullptr;
  LONG button_ = 0;
  std::u16string fullPath_;
  std::u16string fileName_;
};

// Parses `text` into a document of the base library and hands out its root element:
// E_INVALIDARG for a null or empty text or a null out; otherwise S_OK with *root null when the
// document object cannot be made or the text does not parse, else the root-element call's result
// with *root holding one reference (the caller's).
HRESULT ParseXmlText(LPCWSTR text, IXmlElement** root);

}  // namespace pellan3
