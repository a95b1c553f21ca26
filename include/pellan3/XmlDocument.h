// The XML document object of the suite's base library ("CreateObject" with IID_XmlDocument): a
// parsed document whose nodes answer path queries. The operation tables are a fixed contract
// between the two modules; slots count from 0 with the three IUnknown operations first and each
// operation notes its slot. Slots marked "reserved" belong to the library and answer E_NOTIMPL.
//
// Paths: a path beginning with "//" finds its first step anywhere in the document, one beginning
// with "/" starts at the root element, and a relative path starts at the node asked; later steps
// select children. A node's text is its string value (all descendant text, untrimmed).
// Thread-safety: one document and the nodes taken from it are used by one thread at a time.
#pragma once

#include "winsim/guid.h"
#include "winsim/oleaut.h"
#include "winsim/unknown.h"

namespace pellan3 {

inline constexpr IID IID_XmlDocument = {0x3966DBEA, 0xDAD7, 0x4EB4,
                                        {0xBF, 0x62, 0x24, 0x92, 0xA4, 0xB4, 0xDE, 0x97}};
// The element view of a node, queried from any element node.
inline constexpr IID IID_XmlElement = {0xFF01BD59, 0x8674, 0x42AB,
                                       {0x84, 0x92, 0x75, 0xA4, 0xCC, 0x10, 0x5A, 0xCA}};

struct IXmlNode;

// A list of nodes in document order. Slots 3-6 reserved.
struct IXmlNodeList : IUnknown {
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT Reserved6() = 0;
  // 7: the node at `index` (a new reference) into *node: S_OK; S_FALSE with *node null when the
  // index is out of range; E_POINTER for a null out.
  virtual HRESULT GetItem(long index, IXmlNode** node) = 0;
  // 8: the number of nodes: S_OK; E_POINTER for a null out.
  virtual HRESULT GetLength(long* length) = 0;
};

// The attributes of an element. Slots 3-6 reserved.
struct IXmlAttributeMap : IUnknown {
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT Reserved6() = 0;
  // 7: the attribute node called `name` (compared exactly; its text is the attribute's value):
  // S_OK with a new reference; S_FALSE with *node null when there is none; E_POINTER for null.
  virtual HRESULT GetNamedItem(BSTR name, IXmlNode** node) = 0;
};

// A node of the document (element, attribute, text, or the document itself). Slots 3-6 reserved.
struct IXmlNode : IUnknown {
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT Reserved6() = 0;
  // 7: the node's name (an element's tag name, an attribute's name, "#text", "#document") as a
  // new BSTR the caller frees: S_OK; E_POINTER for a null out.
  virtual HRESULT GetNodeName(BSTR* name) = 0;
  virtual HRESULT Reserved8() = 0;
  virtual HRESULT Reserved9() = 0;
  // 10: the node's kind: 1 element, 2 attribute, 3 text, 4 CDATA, 9 document.
  virtual HRESULT GetNodeType(long* type) = 0;
  // 11: the parent node, S_FALSE with null for the document.
  virtual HRESULT GetParentNode(IXmlNode** parent) = 0;
  // 12: every child node (elements and text) in document order.
  virtual HRESULT GetChildNodes(IXmlNodeList** children) = 0;
  virtual HRESULT Reserved13() = 0;
  virtual HRESULT Reserved14() = 0;
  virtual HRESULT Reserved15() = 0;
  // 16: the attribute map of an element: S_OK with a new reference; S_FALSE with null for nodes
  // that have no attributes (text, document).
  virtual HRESULT GetAttributes(IXmlAttributeMap** attributes) = 0;
  virtual HRESULT Reserved17() = 0;
  virtual HRESULT Reserved18() = 0;
  virtual HRESULT Reserved19() = 0;
  // 20: the node's text (its string value) as a new BSTR the caller frees (an empty text is an
  // empty BSTR): S_OK; E_POINTER for a null out; E_OUTOFMEMORY.
  virtual HRESULT GetText(BSTR* text) = 0;
  virtual HRESULT Reserved21() = 0;
  virtual HRESULT Reserved22() = 0;
  virtual HRESULT Reserved23() = 0;
  virtual HRESULT Reserved24() = 0;
  virtual HRESULT Reserved25() = 0;
  // 26: every node the path selects, in document order (possibly none): S_OK; E_INVALIDARG for a
  // path that is not one; E_POINTER for null arguments.
  virtual HRESULT SelectNodes(BSTR path, IXmlNodeList** nodes) = 0;
  // 27: the first node the path selects: S_OK; S_FALSE with *node null when none; E_INVALIDARG
  // for a path that is not one; E_POINTER for null arguments.
  virtual HRESULT SelectSingleNode(BSTR path, IXmlNode** node) = 0;
};

// The element view ({FF01BD59-...}): slots 0-27 as IXmlNode.
struct IXmlElement : IXmlNode {
  // 28: the element's tag name, as slot 7.
  virtual HRESULT GetTagName(BSTR* name) = 0;
  virtual HRESULT Reserved29() = 0;
  virtual HRESULT Reserved30() = 0;
  virtual HRESULT Reserved31() = 0;
  virtual HRESULT Reserved32() = 0;
  // 33: the attribute called `name` into *value (cleared first): S_OK with VT_BSTR; S_FALSE with
  // VT_NULL when the element has no such attribute; E_POINTER for null arguments.
  virtual HRESULT GetAttribute(BSTR name, VARIANT* value) = 0;
};

// The document ({3966DBEA-...}): slots 0-27 as IXmlNode; before a successful load it has no
// nodes and every selection finds nothing.
struct IXmlDocument : IXmlNode {
  // 28: the root element: S_OK with a new reference; S_FALSE with null before a successful load.
  virtual HRESULT GetDocumentElement(IXmlElement** root) = 0;
  virtual HRESULT Reserved29() = 0;
  virtual HRESULT Reserved30() = 0;
  virtual HRESULT Reserved31() = 0;
  virtual HRESULT Reserved32() = 0;
  virtual HRESULT Reserved33() = 0;
  virtual HRESULT Reserved34() = 0;
  virtual HRESULT Reserved35() = 0;
  virtual HRESULT Reserved36() = 0;
  virtual HRESULT Reserved37() = 0;
  virtual HRESULT Reserved38() = 0;
  virtual HRESULT Reserved39() = 0;
  virtual HRESULT Reserved40() = 0;
  // 41: parses `text` (UTF-16) and replaces the document's content: S_OK with *parsed -1
  // (VARIANT_TRUE) when it parsed; S_FALSE with *parsed 0 and an empty document when it did not;
  // E_POINTER for a null `parsed`. A null text does not parse.
  virtual HRESULT LoadXml(BSTR text, VARIANT_BOOL* parsed) = 0;
  // 42: the same for `size` bytes of XML in memory, whose encoding the text declares (a byte-order
  // mark or the declaration; UTF-8 otherwise).
  virtual HRESULT LoadBytes(const void* data, ULONG size, VARIANT_BOOL* parsed) = 0;
};

}  // namespace pellan3
