// Reading settings out of the base library's XML document object.
#include "config/SettingsXml.h"

#include "core/BaseLibrary.h"
#include "winsim/oleaut.h"
#include "winsim/strings.h"

namespace pellan3 {
namespace {

// A new, empty document object; the creation result (E_NOINTERFACE when it gave no object).
HRESULT NewDocument(ComPtr<IXmlDocument>* document) {
  const HRESULT hr = BaseLibraryCreateObject(IID_XmlDocument, document->ReceiveVoid());
  if (FAILED(hr)) {
    document->Reset();
    return hr;
  }
  // A creation call can succeed and still leave the holder empty, so the holder is tested too. The
  // callers rely on this: after a non-negative answer they use the object without another check.
  return *document ? S_OK : E_NOINTERFACE;
}

// The answer of a load: S_OK when it parsed, the load result when negative, else S_FALSE.
HRESULT LoadOutcome(HRESULT loaded, VARIANT_BOOL parsed) {
  // The load result outranks the parse flag. A negative result is passed on unchanged, and a
  // non-negative one with `parsed` still VARIANT_FALSE becomes S_FALSE.
  if (FAILED(loaded)) return loaded;
  return parsed == VARIANT_TRUE ? S_OK : S_FALSE;
}

// Moves ownership to the caller only for exactly S_OK. S_FALSE is a success code as well, so a
// SUCCEEDED test here would hand out a document that did not parse. In the other cases the holder
// keeps its reference and releases it when the creating function returns, while *document stays
// null.
HRESULT Hand(ComPtr<IXmlDocument>* created, HRESULT outcome, IXmlDocument** document) {
  if (outcome == S_OK) *document = created->Detach();
  return outcome;
}

// The node's text; false when it cannot be read.
bool NodeText(IXmlNode* node, std::u16string* text) {
  winsim::Bstr value;
  // `text` is written only after a successful read, so callers keep their old content on false. A
  // readable node without text gives true and an empty string.
  if (node == nullptr || FAILED(node->GetText(value.out()))) return false;
  text->assign(value.view());
  return true;
}

// Every node at `path` into *found; false when the node or the path gives nothing to select from.
bool SelectAll(IXmlNode* node, const char16_t* path, std::vector<ComPtr<IXmlNode>>* found) {
  // Emptied before the checks, so a failure never leaves nodes from an earlier selection.
  found->clear();
  if (node == nullptr || path == nullptr) return false;
  const winsim::Bstr query(path);
  ComPtr<IXmlNodeList> nodes;
  long length = 0;
  // A path that matches nothing is still a success: the list has length 0, the loop does not run
  // and the answer is true.
  if (FAILED(node->SelectNodes(query.get(), nodes.Receive())) || !nodes || FAILED(nodes->GetLength(&length))) {
    return false;
  }
  for (long i = 0; i < length; ++i) {
    ComPtr<IXmlNode> item;
    // Items that cannot be fetched are skipped without failing the call, so *found may hold fewer
    // than `length` nodes.
    if (nodes->GetItem(i, item.Receive()) == S_OK && item) found->push_back(std::move(item));
  }
  return true;
}

}  // namespace

HRESULT CreateXmlDocumentFromText(const char16_t* text, IXmlDocument** document) {
  if (document == nullptr) return E_POINTER;
  *document = nullptr;
  ComPtr<IXmlDocument> created;
  HRESULT hr = NewDocument(&created);
  if (FAILED(hr)) return hr;
  // A null or empty text does not parse.
  const winsim::Bstr xml(text);
  VARIANT_BOOL parsed = VARIANT_FALSE;
  hr = created->LoadXml(xml.get(), &parsed);
  // `parsed` starts as VARIANT_FALSE, so a load that succeeds without setting it counts as not
  // parsed.
  return Hand(&created, LoadOutcome(hr, parsed), document);
}

HRESULT CreateXmlDocumentFromBytes(const void* data, ULONG size, IXmlDocument** document) {
  if (document == nullptr) return E_POINTER;
  *document = nullptr;
  ComPtr<IXmlDocument> created;
  HRESULT hr = NewDocument(&created);
  if (FAILED(hr)) return hr;
  VARIANT_BOOL parsed = VARIANT_FALSE;
  hr = created->LoadBytes(data, size, &parsed);
  return Hand(&created, LoadOutcome(hr, parsed), document);
}

int SettingsTextToInt(const char16_t* text) { return _wtoi(text); }

int ReadXmlInt(IXmlNode* node, const char16_t* path, int* field) {
  std::u16string text;
  // The temporary holder returned by SelectXmlNode lives until the end of this condition, which
  // keeps the raw pointer valid while NodeText uses it. A missing node arrives as null and is
  // refused there.
  if (field == nullptr || !NodeText(SelectXmlNode(node, path).Get(), &text)) return 0;
  *field = text.empty() ? 0 : SettingsTextToInt(text.c_str());
  return 1;
}

// The number is stored as it is, not reduced to 0 or 1: "5" gives 5, and "true" gives 0 because it
// has no digits.
int ReadXmlFlag(IXmlNode* node, const char16_t* path, int* field) { return ReadXmlInt(node, path, field); }

int ReadXmlTextList(IXmlNode* node, const char16_t* path, std::vector<std::u16string>* list) {
  if (list == nullptr) return 0;
  list->clear();
  std::vector<ComPtr<IXmlNode>> nodes;
  if (!SelectAll(node, path, &nodes)) return 0;
  for (const ComPtr<IXmlNode>& item : nodes) {
    std::u16string text;
    // Unreadable and empty nodes are dropped, so positions in `list` need not match positions in
    // the document.
    if (NodeText(item.Get(), &text) && !text.empty()) list->push_back(std::move(text));
  }
  return 1;
}

void ReadXmlText(IXmlNode* node, const char16_t* path, std::u16string* text) {
  if (text == nullptr) return;
  text->clear();
  std::u16string found;
  if (NodeText(SelectXmlNode(node, path).Get(), &found)) *text = std::move(found);
}

std::u16string GetChildText(IXmlNode* node, const char16_t* name) {
  std::u16string text;
  if (!NodeText(SelectXmlNode(node, name).Get(), &text)) text.clear();
  return text;
}

std::u16string GetAttributeText(IXmlNode* node, const char16_t* name) {
  ComPtr<IXmlAttributeMap> attributes;
  // Anything but S_OK counts as no attributes, S_FALSE included, which a FAILED test would let
  // through.
  if (node == nullptr || name == nullptr || node->GetAttributes(attributes.Receive()) != S_OK || !attributes) {
    return {};
  }
  const winsim::Bstr key(name);
  ComPtr<IXmlNode> attribute;
  std::u16string text;
  if (attributes->GetNamedItem(key.get(), attribute.Receive()) != S_OK || !NodeText(attribute.Get(), &text)) {
    return {};
  }
  return text;
}

bool GetElementAttributeText(IXmlNode* node, const char16_t* name, std::u16string* value) {
  // Unlike GetAttributeText, the bool lets a caller tell an absent attribute from an empty one.
  if (node == nullptr || name == nullptr || value == nullptr) return false;
  ComPtr<IXmlElement> element;
  if (FAILED(node->QueryInterface(IID_XmlElement, element.ReceiveVoid())) || !element) return false;
  const winsim::Bstr key(name);
  winsim::Variant raw;
  if (element->GetAttribute(key.get(), raw.get()) != S_OK) return false;
  winsim::Variant text;
  // The attribute arrives as a variant of whatever type the document holds; bstrVal may be read
  // only after this conversion to VT_BSTR.
  if (FAILED(VariantChangeType(text.get(), raw.get(), 0, VT_BSTR))) return false;
  const BSTR converted = text->bstrVal;
  // A null BSTR stands for an empty string and SysStringLen gives 0 for it, so u"" only supplies a
  // valid pointer. The explicit length also keeps embedded null characters.
  value->assign(converted != nullptr ? converted : u"", SysStringLen(converted));
  return true;
}

std::vector<ComPtr<IXmlNode>> SelectXmlNodes(IXmlNode* node, const char16_t* path) {
  std::vector<ComPtr<IXmlNode>> found;
  // The answer can be ignored because SelectAll leaves the vector empty whenever it fails.
  SelectAll(node, path, &found);
  return found;
}

ComPtr<IXmlNode> SelectXmlNode(IXmlNode* node, const char16_t* path) {
  ComPtr<IXmlNode> found;
  if (node == nullptr || path == nullptr) return found;
  const winsim::Bstr query(path);
  // No match is reported as S_FALSE, so the test is against S_OK and not FAILED.
  if (node->SelectSingleNode(query.get(), found.Receive()) != S_OK) found.Reset();
  return found;
}

}  // namespace pellan3
