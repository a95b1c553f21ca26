// The removal information object and its XML readers.
#include "repair/RemovalInfo.h"

#include <new>
#include <string_view>

#include "core/BaseLibrary.h"
#include "pellan3/ComPtr.h"
#include "pellan3/FileInfo.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/strings.h"

namespace pellan3 {
namespace {

// One less than the 260 characters of MAX_PATH, which counts the terminator.
constexpr std::size_t kFullPathChars = 259;
constexpr std::u16string_view kFileNameMacro = u"%filename%";
constexpr std::u16string_view kFullPathMacro = u"%fullpath%";
constexpr std::u16string_view kLineBreakEscape = u"\\n";

// Replaces from left to right and steps past each inserted text, so a replacement that contains
// `from` is not expanded again and the loop ends. `from` must not be empty.
void ReplaceAll(std::u16string& text, std::u16string_view from, std::u16string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::u16string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

BSTR NewEmptyBstr() {
  BSTR text = SysAllocString(u"");
  if (text == nullptr) throw std::bad_alloc();
  return text;
}

// Frees the BSTR it holds when it goes.
class BstrHolder {
 public:
  BstrHolder() = default;
  ~BstrHolder() { SysFreeString(text_); }
  BstrHolder(const BstrHolder&) = delete;
  BstrHolder& operator=(const BstrHolder&) = delete;
  // Does not free a BSTR already held, so use it for one receiving call per holder.
  BSTR* Receive() { return &text_; }
  BSTR Get() const { return text_; }

 private:
  BSTR text_ = nullptr;
};

}  // namespace

HRESULT ParseXmlText(LPCWSTR text, IXmlElement** root) {
  if (text == nullptr || text[0] == u'\0' || root == nullptr) return E_INVALIDARG;
  *root = nullptr;
  ComPtr<IXmlDocument> document;
  // From here on a failure to build or parse the document gives S_OK with *root null, so callers
  // must test the root as well as the result.
  if (FAILED(BaseLibraryCreateObject(IID_XmlDocument, document.ReceiveVoid())) || !document) return S_OK;
  BSTR copy = SysAllocString(text);
  if (copy == nullptr) return S_OK;
  VARIANT_BOOL parsed = VARIANT_FALSE;
  const HRESULT loaded = document->LoadXml(copy, &parsed);
  SysFreeString(copy);
  if (FAILED(loaded) || parsed != VARIANT_TRUE) return S_OK;
  return document->GetDocumentElement(root);
}

IRemoveInfoImp::IRemoveInfoImp() {
  try {
    title_ = NewEmptyBstr();
    content_ = NewEmptyBstr();
    urlText_ = NewEmptyBstr();
    url_ = NewEmptyBstr();
  } catch (...) {
    // The destructor does not run when a constructor throws, so the texts made so far are freed
    // here. Those not reached are still null, which SysFreeString accepts.
    for (BSTR text : {title_, content_, urlText_, url_}) SysFreeString(text);
    throw;
  }
}

IRemoveInfoImp::~IRemoveInfoImp() {
  for (BSTR text : {title_, content_, urlText_, url_}) SysFreeString(text);
}

HRESULT IRemoveInfoImp::QueryInterface(const IID&, void**) { return E_NOINTERFACE; }

ULONG IRemoveInfoImp::AddRef() { return ++refs_; }

ULONG IRemoveInfoImp::Release() {
  // The count starts at 0, so the first holder must call AddRef before any Release. The
  // decremented value is kept in a local because the object may be gone by the return.
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT IRemoveInfoImp::Reserved3() { return E_NOTIMPL; }
HRESULT IRemoveInfoImp::Reserved4() { return E_NOTIMPL; }

HRESULT IRemoveInfoImp::SetState(LONG state) {
  state_ = state;
  return S_OK;
}

HRESULT IRemoveInfoImp::GetState(LONG* state) {
  if (state == nullptr) return E_POINTER;
  *state = state_;
  return S_OK;
}

// The four text getters hand out the object's own BSTR, not a copy: the caller must not free it,
// and it lasts until the object goes or LoadDisplayInfo replaces it.
BSTR IRemoveInfoImp::GetTitle() { return title_; }
BSTR IRemoveInfoImp::GetContent() { return content_; }
BSTR IRemoveInfoImp::GetUrlText() { return urlText_; }
BSTR IRemoveInfoImp::GetUrl() { return url_; }
LONG IRemoveInfoImp::GetButton() { return button_; }

HRESULT IRemoveInfoImp::ReadXmlText(IXmlNode* document, LPCWSTR path, BSTR* text, bool replaceMacros) const {
  if (document == nullptr || path == nullptr || text == nullptr) return E_INVALIDARG;
  BSTR query = SysAllocString(path);
  if (query == nullptr) return E_OUTOFMEMORY;
  ComPtr<IXmlNode> node;
  const HRESULT selected = document->SelectSingleNode(query, node.Receive());
  SysFreeString(query);
  if (selected != S_OK || !node) return E_INVALIDARG;
  BstrHolder raw;
  const HRESULT read = node->GetText(raw.Receive());
  if (FAILED(read)) return read;
  // The length comes from the BSTR itself, and a null text counts as empty.
  std::u16string value = raw.Get() != nullptr ? std::u16string(raw.Get(), SysStringLen(raw.Get())) : u"";
  // Line breaks are converted before the macros go in. In the other order a path such as "C:\new"
  // put in for "%fullpath%" would have its "\n" turned into a line feed.
  ReplaceAll(value, kLineBreakEscape, u"\n");
  if (replaceMacros) {
    ReplaceAll(value, kFileNameMacro, fileName_);
    ReplaceAll(value, kFullPathMacro, fullPath_);
  }
  BSTR result = SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
  if (result == nullptr) return E_OUTOFMEMORY;
  // The old text is freed only once the new one exists, so every failure above leaves *text as it
  // was. *text must therefore be null or a BSTR the caller owns.
  SysFreeString(*text);
  *text = result;
  return S_OK;
}

bool IRemoveInfoImp::LoadDisplayInfo(IDSScanResultItem* item) {
  if (item == nullptr) return false;
  IFileInfo* info = item->GetFileInfo();
  if (info == nullptr) return false;
  ComPtr<IXmlElement> root;
  if (ParseXmlText(info->GetTaggedInfo2(), root.Receive()) != S_OK || !root) return false;

  const std::u16string_view path(info->GetPath() != nullptr ? info->GetPath() : u"");
  // Path and name are set before the texts are read, because ReadXmlText takes the macro values
  // from these members.
  fullPath_ = std::u16string(path.substr(0, kFullPathChars));
  const std::size_t slash = fullPath_.rfind(u'\\');
  // "C:\Tools\a.exe" gives "a.exe"; a path without a backslash gives an empty name. The name is
  // cut from the already shortened path.
  fileName_ = slash == std::u16string::npos ? std::u16string() : fullPath_.substr(slash + 1);

  // Results are ignored on purpose of the fallback: an element that cannot be read keeps the
  // field's earlier text and does not stop the others.
  ReadXmlText(root.Get(), kRemoveInfoTitlePath, &title_, true);
  ReadXmlText(root.Get(), kRemoveInfoContentPath, &content_, true);
  ReadXmlText(root.Get(), kRemoveInfoUrlTextPath, &urlText_, false);
  ReadXmlText(root.Get(), kRemoveInfoUrlPath, &url_, false);
  // Starts null because ReadXmlText frees what it replaces; it stays null when the element is
  // missing, and button_ then keeps its value.
  BSTR button = nullptr;
  if (ReadXmlText(root.Get(), kRemoveInfoButtonPath, &button, false) == S_OK) button_ = _wtoi(button);
  SysFreeString(button);
  return true;
}

}  // namespace pellan3
