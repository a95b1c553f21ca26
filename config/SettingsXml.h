// Reading settings out of the base library's XML document object: numbers, flags, texts, lists of
// texts, child texts and attributes at a path. Each call works on the node handed in and keeps no
// state; a node is used by one thread at a time.
#pragma once

#include <string>
#include <vector>

#include "pellan3/ComPtr.h"
#include "pellan3/XmlDocument.h"
#include "winsim/types.h"

namespace pellan3 {

// A new document object from the base library (BaseLibraryCreateObject with IID_XmlDocument) with
// `text` loaded. S_OK with *document set (the caller releases it). Otherwise *document is null and
// the answer tells why: the creation result (E_NOINTERFACE when creation gave no object), the
// load result when it is negative, or S_FALSE when the text did not parse.
HRESULT CreateXmlDocumentFromText(const char16_t* text, IXmlDocument** document);
// The same for XML bytes in memory (their encoding declared by the text, UTF-8 otherwise).
HRESULT CreateXmlDocumentFromBytes(const void* data, ULONG size, IXmlDocument** document);

// Decimal conversion of settings text, as _wtoi: leading white space and a sign allowed, stopping
// at the first non-digit; no digits give 0; values beyond the int range give its limits. A null
// text gives 0.
int SettingsTextToInt(const char16_t* text);

// The single node at `path`: when found and its text read, *field becomes 0 for an empty text and
// the decimal value otherwise, and the answer is 1; when the node is missing or its text cannot be
// read, *field keeps its value and the answer is 0. ReadXmlFlag is the same operation.
int ReadXmlInt(IXmlNode* node, const char16_t* path, int* field);
int ReadXmlFlag(IXmlNode* node, const char16_t* path, int* field);

// Empties `list`, then appends in document order the text of every node at `path` whose text is
// not empty. 1, or 0 when the node or the path gives nothing to select from.
int ReadXmlTextList(IXmlNode* node, const char16_t* path, std::vector<std::u16string>* list);

// Empties *text; when the single node at `path` exists and its text is not empty, copies it.
void ReadXmlText(IXmlNode* node, const char16_t* path, std::u16string* text);

// The text of the node's first child selected by the relative path `name`, or empty text.
std::u16string GetChildText(IXmlNode* node, const char16_t* name);

// The text of the node's attribute `name` through its attribute map, or empty text.
std::u16string GetAttributeText(IXmlNode* node, const char16_t* name);

// The attribute `name` through the node's element view ({FF01BD59-...}) converted to text. True
// with *value set when the node has an element view and the attribute is there and converts;
// false otherwise (value untouched).
bool GetElementAttributeText(IXmlNode* node, const char16_t* name, std::u16string* value);

// Every node at `path` in document order; empty when none or on failure.
std::vector<ComPtr<IXmlNode>> SelectXmlNodes(IXmlNode* node, const char16_t* path);
// The first node at `path`, or an empty holder.
ComPtr<IXmlNode> SelectXmlNode(IXmlNode* node, const char16_t* path);

}  // namespace pellan3
