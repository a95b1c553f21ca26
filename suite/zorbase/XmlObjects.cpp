// The XML document object over pugixml, with its nodes, node lists and attribute maps
// (pellan3/XmlDocument.h). Paths are pugixml XPath 1.0 expressions evaluated with the node asked
// as context, so "//a/b" searches the whole document, "/a/b" starts at the root and "a/b" starts
// at the node. A node's text is its XPath string value. Every object shares ownership of the
// parsed tree it points into, so a node outlives its document object and the document's later
// loads. Reference counts are atomic; everything else is used by one thread at a time.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "StandinObjects.h"
#include "pellan3/XmlDocument.h"
#include "winsim/oleaut.h"
#include "winsim/sync.h"
#include "winsim/utf.h"

namespace zorbase {
namespace {

using namespace pellan3;
using Tree = std::shared_ptr<pugi::xml_document>;

// DOM node kinds.
enum : long {
  // These are the DOM's own nodeType numbers and reach callers through GetNodeType, so they must
  // not be renumbered. pugixml numbers its types differently, hence the mapping in NodeType.
  kNodeElement = 1,
  kNodeAttribute = 2,
  kNodeText = 3,
  kNodeCdata = 4,
  kNodeProcessingInstruction = 7,
  kNodeComment = 8,
  kNodeDocument = 9,
  kNodeDocumentType = 10,
};

// The length is passed explicitly, so the text needs no terminator. The caller owns the string and
// frees it with SysFreeString. Empty text gives an empty string, not null.
HRESULT NewBstr(const std::u16string& text, BSTR* out) {
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// A null BSTR counts as empty text: SysStringLen gives 0 for it.
std::string Narrow(BSTR text) {
  return winsim::Utf16ToUtf8(std::u16string_view(text != nullptr ? text : u"", SysStringLen(text)));
}

// The XPath string value: an attribute's or a text node's value, or all text below the node.
std::u16string StringValue(const pugi::xpath_node& target) {
  if (target.attribute()) return winsim::Utf8ToUtf16(target.attribute().value());
  const pugi::xml_node node = target.node();
  switch (node.type()) {
    case pugi::node_element:
    case pugi::node_document: {
      std::string all;
      // Walks the subtree in document order without recursion, so deep nesting costs no stack. For
      // <a>x<b>y</b>z</a> it goes x, b, y, then climbs from y to b and steps to z, giving "xyz".
      for (pugi::xml_node n = node.first_child(); n && n != node;) {
        if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) all += n.value();
        if (n.first_child()) {
          n = n.first_child();
          continue;
        }
        while (n != node && !n.next_sibling()) n = n.parent();
        // Having climbed back to `node` means the subtree is finished. Stepping to its sibling
        // would add text from outside the node asked for.
        if (n != node) n = n.next_sibling();
      }
      return winsim::Utf8ToUtf16(all);
    }
    default:
      return winsim::Utf8ToUtf16(node.value());
  }
}

long NodeType(const pugi::xpath_node& target) {
  // Attributes must be tested first, because node() is empty for an attribute target and would
  // fall through to the document kind.
  if (target.attribute()) return kNodeAttribute;
  switch (target.node().type()) {
    case pugi::node_element: return kNodeElement;
    case pugi::node_pcdata: return kNodeText;
    case pugi::node_cdata: return kNodeCdata;
    case pugi::node_comment: return kNodeComment;
    case pugi::node_pi:
    // The XML declaration has no DOM kind of its own, so it is reported as a processing
    // instruction.
    case pugi::node_declaration: return kNodeProcessingInstruction;
    case pugi::node_doctype: return kNodeDocumentType;
    default: return kNodeDocument;
  }
}

// Text, CDATA, comment and document nodes have no name of their own and get the fixed DOM names.
// The others answer the name stored in the tree.
std::u16string NodeName(const pugi::xpath_node& target) {
  if (target.attribute()) return winsim::Utf8ToUtf16(target.attribute().name());
  switch (NodeType(target)) {
    case kNodeText: return u"#text";
    case kNodeCdata: return u"#cdata-section";
    case kNodeComment: return u"#comment";
    case kNodeDocument: return u"#document";
    default: return winsim::Utf8ToUtf16(target.node().name());
  }
}

// Reference counting shared by every object here; counted in the stand-in's live objects.
template <typename Interface>
class Counted : public Interface {
 public:
  Counted() { ++g_liveObjects; }
  // Virtual because Release deletes through this base; the derived destructor must run to drop its
  // share of the tree.
  virtual ~Counted() { --g_liveObjects; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

  ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&references_)); }
  ULONG Release() override {
    // Decide on the returned count and never read references_ again: another thread may release
    // the last reference right after this one.
    const LONG left = InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

 protected:
  // S_OK with a reference when `offered`, else E_NOINTERFACE.
  HRESULT Answer(bool offered, void** object) {
    // The out pointer is cleared before the refusal, so a caller never finds an old value in it.
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!offered) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<Interface*>(this);
    return S_OK;
  }

 private:
  // The starting reference belongs to whoever created the object, so methods hand out new objects
  // without calling AddRef.
  LONG volatile references_ = 1;
};

// Declared early because the list and the attribute map create nodes before the Node class is
// defined.
IXmlNode* NewNode(Tree tree, const pugi::xpath_node& target);

// A fixed snapshot of targets. The targets only point into the tree, so tree_ must be held for as
// long as they are.
class NodeList final : public Counted<IXmlNodeList> {
 public:
  NodeList(Tree tree, std::vector<pugi::xpath_node> nodes) : tree_(std::move(tree)), nodes_(std::move(nodes)) {}

  HRESULT QueryInterface(REFIID iid, void** object) override { return Answer(iid == IID_IUnknown, object); }
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }

  // Creates a new node object at each call, so asking twice for one index gives two objects, each
  // to be released. With three nodes, index 3 answers S_FALSE and null.
  HRESULT GetItem(long index, IXmlNode** node) override {
    if (node == nullptr) return E_POINTER;
    *node = nullptr;
    if (index < 0 || static_cast<std::size_t>(index) >= nodes_.size()) return S_FALSE;
    *node = NewNode(tree_, nodes_[index]);
    return S_OK;
  }
  HRESULT GetLength(long* length) override {
    if (length == nullptr) return E_POINTER;
    *length = static_cast<long>(nodes_.size());
    return S_OK;
  }

 private:
  Tree tree_;
  std::vector<pugi::xpath_node> nodes_;
};

class AttributeMap final : public Counted<IXmlAttributeMap> {
 public:
  AttributeMap(Tree tree, pugi::xml_node element) : tree_(std::move(tree)), element_(element) {}

  HRESULT QueryInterface(REFIID iid, void** object) override { return Answer(iid == IID_IUnknown, object); }
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }

  // A missing attribute answers S_FALSE with null. The new node stores the element beside the
  // attribute, since a pugixml attribute does not know its owner and GetParentNode needs it.
  HRESULT GetNamedItem(BSTR name, IXmlNode** node) override {
    if (node == nullptr || name == nullptr) return E_POINTER;
    *node = nullptr;
    const pugi::xml_attribute attribute = element_.attribute(Narrow(name).c_str());
    if (!attribute) return S_FALSE;
    *node = NewNode(tree_, pugi::xpath_node(attribute, element_));
    return S_OK;
  }

 private:
  Tree tree_;
  pugi::xml_node element_;
};

// The node operations (slots 3-27) over the target that Target() names in the tree Owner().
template <typename Interface>
class NodeOperations : public Counted<Interface> {
 public:
  // The number in a Reserved name is its slot. Slots 0 to 2 are IUnknown's, so 3 to 6 come first
  // and GetNodeName is slot 7. Keep the count when giving one of them a real method.
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT GetNodeName(BSTR* name) override {
    if (name == nullptr) return E_POINTER;
    return NewBstr(NodeName(Target()), name);
  }
  HRESULT Reserved8() override { return E_NOTIMPL; }
  HRESULT Reserved9() override { return E_NOTIMPL; }
  HRESULT GetNodeType(long* type) override {
    if (type == nullptr) return E_POINTER;
    *type = NodeType(Target());
    return S_OK;
  }
  HRESULT GetParentNode(IXmlNode** parent) override {
    if (parent == nullptr) return E_POINTER;
    *parent = nullptr;
    const pugi::xpath_node target = Target();
    // An attribute's parent is the element that carries it. A root element's parent is the
    // document node, so S_FALSE is left for the document itself.
    const pugi::xml_node up = target.attribute() ? target.parent() : target.node().parent();
    if (!up) return S_FALSE;
    *parent = NewNode(Owner(), pugi::xpath_node(up));
    return S_OK;
  }
  HRESULT GetChildNodes(IXmlNodeList** children) override {
    if (children == nullptr) return E_POINTER;
    *children = nullptr;
    std::vector<pugi::xpath_node> nodes;
    // An attribute has no children here: the caller gets a list of length 0, not null.
    if (!Target().attribute()) {
      for (pugi::xml_node child : Target().node().children()) nodes.emplace_back(child);
    }
    *children = new NodeList(Owner(), std::move(nodes));
    return S_OK;
  }
  HRESULT Reserved13() override { return E_NOTIMPL; }
  HRESULT Reserved14() override { return E_NOTIMPL; }
  HRESULT Reserved15() override { return E_NOTIMPL; }
  HRESULT GetAttributes(IXmlAttributeMap** attributes) override {
    if (attributes == nullptr) return E_POINTER;
    *attributes = nullptr;
    // Only elements have an attribute map. One without attributes still gets a map, whose lookups
    // answer S_FALSE.
    if (NodeType(Target()) != kNodeElement) return S_FALSE;
    *attributes = new AttributeMap(Owner(), Target().node());
    return S_OK;
  }
  HRESULT Reserved17() override { return E_NOTIMPL; }
  HRESULT Reserved18() override { return E_NOTIMPL; }
  HRESULT Reserved19() override { return E_NOTIMPL; }
  HRESULT GetText(BSTR* text) override {
    if (text == nullptr) return E_POINTER;
    *text = nullptr;
    // Collecting the text of a large subtree may run out of memory. That becomes a status, with
    // *text left null.
    try {
      return NewBstr(StringValue(Target()), text);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  HRESULT Reserved21() override { return E_NOTIMPL; }
  HRESULT Reserved22() override { return E_NOTIMPL; }
  HRESULT Reserved23() override { return E_NOTIMPL; }
  HRESULT Reserved24() override { return E_NOTIMPL; }
  HRESULT Reserved25() override { return E_NOTIMPL; }
  // A path that matches nothing still answers S_OK with an empty list, unlike SelectSingleNode,
  // which answers S_FALSE and null.
  HRESULT SelectNodes(BSTR path, IXmlNodeList** nodes) override {
    if (nodes == nullptr) return E_POINTER;
    *nodes = nullptr;
    std::vector<pugi::xpath_node> found;
    const HRESULT hr = Select(path, &found);
    if (FAILED(hr)) return hr;
    *nodes = new NodeList(Owner(), std::move(found));
    return S_OK;
  }
  HRESULT SelectSingleNode(BSTR path, IXmlNode** node) override {
    if (node == nullptr) return E_POINTER;
    *node = nullptr;
    std::vector<pugi::xpath_node> found;
    const HRESULT hr = Select(path, &found);
    if (FAILED(hr)) return hr;
    // The whole path is evaluated and sorted first, so front() is the earliest match in document
    // order.
    if (found.empty()) return S_FALSE;
    *node = NewNode(Owner(), found.front());
    return S_OK;
  }

 protected:
  // The operations above ask these two at each call. A Node gives a fixed target, while a Document
  // gives the root of its current tree and so follows its latest load.
  virtual pugi::xpath_node Target() const = 0;
  virtual Tree Owner() const = 0;

 private:
  // Every node `path` selects from the target, in document order. S_OK; E_POINTER for a null
  // path; E_INVALIDARG when it is not a node-set expression; E_OUTOFMEMORY.
  HRESULT Select(BSTR path, std::vector<pugi::xpath_node>* found) const {
    if (path == nullptr) return E_POINTER;
    try {
      // Compiling the path throws xpath_exception on a syntax error, which ends as E_INVALIDARG
      // below.
      const pugi::xpath_query query(Narrow(path).c_str());
      // Refuses valid expressions of another type: "count(//a)" yields a number, not nodes.
      if (query.return_type() != pugi::xpath_type_node_set) return E_INVALIDARG;
      pugi::xpath_node_set set = query.evaluate_node_set(Target());
      // pugixml does not promise document order for an evaluated set, and both select methods rely
      // on it.
      set.sort();
      found->assign(set.begin(), set.end());
      return S_OK;
    } catch (const pugi::xpath_exception&) {
      return E_INVALIDARG;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
};

// Any node of a parsed tree; elements also answer the element view.
class Node final : public NodeOperations<IXmlElement> {
 public:
  Node(Tree tree, const pugi::xpath_node& target) : tree_(std::move(tree)), target_(target) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    // The class implements the element interface for every kind of node, but only a real element
    // admits it, so callers can use the query to tell elements apart.
    const bool element = NodeType(target_) == kNodeElement;
    return Answer(iid == IID_IUnknown || (element && iid == IID_XmlElement), object);
  }
  HRESULT GetTagName(BSTR* name) override { return GetNodeName(name); }
  HRESULT Reserved29() override { return E_NOTIMPL; }
  HRESULT Reserved30() override { return E_NOTIMPL; }
  HRESULT Reserved31() override { return E_NOTIMPL; }
  HRESULT Reserved32() override { return E_NOTIMPL; }
  HRESULT GetAttribute(BSTR name, VARIANT* value) override {
    if (name == nullptr || value == nullptr) return E_POINTER;
    // VariantInit does not free what the variant held, so the caller must pass one that owns
    // nothing.
    VariantInit(value);
    const pugi::xml_attribute attribute = target_.node().attribute(Narrow(name).c_str());
    // A missing attribute gives VT_NULL with S_FALSE, while one that is present but empty gives
    // VT_BSTR with empty text. An attribute target has no attributes and takes the first way.
    if (target_.attribute() || !attribute) {
      value->vt = VT_NULL;
      return S_FALSE;
    }
    BSTR text = nullptr;
    const HRESULT hr = NewBstr(winsim::Utf8ToUtf16(attribute.value()), &text);
    // The type is set only after the string exists, so on this path the variant is still empty and
    // needs no freeing.
    if (FAILED(hr)) return hr;
    value->vt = VT_BSTR;
    value->bstrVal = text;
    return S_OK;
  }

 protected:
  pugi::xpath_node Target() const override { return target_; }
  Tree Owner() const override { return tree_; }

 private:
  Tree tree_;
  pugi::xpath_node target_;
};

IXmlNode* NewNode(Tree tree, const pugi::xpath_node& target) {
  return static_cast<IXmlElement*>(new Node(std::move(tree), target));
}

class Document final : public NodeOperations<IXmlDocument> {
 public:
  // Starts with an empty tree, so the node operations work before any load; GetDocumentElement
  // then answers S_FALSE.
  Document() : tree_(std::make_shared<pugi::xml_document>()) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    return Answer(iid == IID_IUnknown || iid == IID_XmlDocument, object);
  }
  HRESULT GetDocumentElement(IXmlElement** root) override {
    if (root == nullptr) return E_POINTER;
    *root = nullptr;
    const pugi::xml_node element = tree_->document_element();
    if (!element) return S_FALSE;
    *root = static_cast<IXmlElement*>(new Node(tree_, pugi::xpath_node(element)));
    return S_OK;
  }
  HRESULT Reserved29() override { return E_NOTIMPL; }
  HRESULT Reserved30() override { return E_NOTIMPL; }
  HRESULT Reserved31() override { return E_NOTIMPL; }
  HRESULT Reserved32() override { return E_NOTIMPL; }
  HRESULT Reserved33() override { return E_NOTIMPL; }
  HRESULT Reserved34() override { return E_NOTIMPL; }
  HRESULT Reserved35() override { return E_NOTIMPL; }
  HRESULT Reserved36() override { return E_NOTIMPL; }
  HRESULT Reserved37() override { return E_NOTIMPL; }
  HRESULT Reserved38() override { return E_NOTIMPL; }
  HRESULT Reserved39() override { return E_NOTIMPL; }
  HRESULT Reserved40() override { return E_NOTIMPL; }

  HRESULT LoadXml(BSTR text, VARIANT_BOOL* parsed) override {
    CountCall("XmlLoadXml");
    if (parsed == nullptr) return E_POINTER;
    // The parser wants bytes, not characters: "<a/>" has 4 characters and 8 bytes. A BSTR is
    // UTF-16, so the encoding is stated rather than detected. A null text reaches Load as null
    // data and does not parse.
    return Load(text, SysStringByteLen(text), pugi::encoding_utf16_le, parsed);
  }
  HRESULT LoadBytes(const void* data, ULONG size, VARIANT_BOOL* parsed) override {
    CountCall("XmlLoadBytes");
    if (parsed == nullptr) return E_POINTER;
    // The encoding is detected from the first bytes of the data. The parser works on its own copy,
    // so the caller may free the buffer afterwards.
    return Load(data, size, pugi::encoding_auto, parsed);
  }

 protected:
  pugi::xpath_node Target() const override { return pugi::xpath_node(tree_->root()); }
  Tree Owner() const override { return tree_; }

 private:
  // pugixml accepts several top-level elements, so "<a/><b/>" would load. The count of 2 makes
  // Load reject it.
  static bool HasOneRootElement(const pugi::xml_document& tree) {
    int elements = 0;
    for (pugi::xml_node child : tree.children()) elements += child.type() == pugi::node_element ? 1 : 0;
    return elements == 1;
  }

  // Parses into a new tree, so nodes handed out earlier keep the tree they came from. No data,
  // or a text without exactly one root element, does not parse and leaves an empty document. Running out
  // of memory answers E_OUTOFMEMORY and keeps the content.
  HRESULT Load(const void* data, std::size_t size, pugi::xml_encoding encoding, VARIANT_BOOL* parsed) {
    *parsed = VARIANT_FALSE;
    try {
      auto tree = std::make_shared<pugi::xml_document>();
      // parse_default skips comments, processing instructions, the declaration and the document
      // type, and drops text that is only white space. Changing the flags would change which
      // children callers see.
      const bool ok = data != nullptr && tree->load_buffer(data, size, pugi::parse_default, encoding) &&
                      HasOneRootElement(*tree);
      // A failed parse can leave the nodes read so far in the tree; they must not become visible.
      if (!ok) tree->reset();
      // The member is replaced only after all parsing is done, which is what keeps the old content
      // when memory runs out.
      tree_ = std::move(tree);
      *parsed = ok ? VARIANT_TRUE : VARIANT_FALSE;
      // S_FALSE is a success code, so a caller testing only FAILED will miss a text that did not
      // parse and must look at *parsed.
      return ok ? S_OK : S_FALSE;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

  // Never null: the constructor and Load both store a real document, so the methods use it without
  // a check.
  Tree tree_;
};

}  // namespace

IUnknown* NewXmlDocument() { return static_cast<IXmlDocument*>(new Document); }

}  // namespace zorbase
