// The base library's XML document object as the stand-in offers it: path selection from the
// document and from nodes, attribute maps and the element view, string values, loading text and
// bytes, node kinds, the life of nodes beyond their document, and the reserved slots.
#include <string>
#include <vector>

#include "config/xml_test_support.h"
#include "winsim/utf.h"

namespace pellan3::testing {
namespace {

// Texts of every node `path` selects from `from`, in the order the list gives them.
std::vector<std::u16string> SelectTexts(IXmlNode* from, const char16_t* path) {
  std::vector<std::u16string> texts;
  const winsim::Bstr query(path);
  // A failed query only records an expectation failure, so the null and length checks below return
  // an empty list instead of dereferencing a null pointer.
  ComPtr<IXmlNodeList> list;
  EXPECT_EQ(from->SelectNodes(query.get(), list.Receive()), S_OK) << winsim::Utf16ToUtf8(path);
  long length = -1;
  if (!list || list->GetLength(&length) != S_OK) return texts;
  for (long i = 0; i < length; ++i) {
    ComPtr<IXmlNode> node;
    EXPECT_EQ(list->GetItem(i, node.Receive()), S_OK);
    // An item that cannot be fetched adds "<unreadable>", so the result keeps its length and the
    // comparison shows the position that went wrong.
    texts.push_back(Text(node.Get()));
  }
  return texts;
}

// The status is checked here, so a caller that expects no match has to pass S_FALSE; it then gets
// an empty pointer back.
ComPtr<IXmlNode> SelectOne(IXmlNode* from, const char16_t* path, HRESULT expected = S_OK) {
  const winsim::Bstr query(path);
  ComPtr<IXmlNode> node;
  EXPECT_EQ(from->SelectSingleNode(query.get(), node.Receive()), expected) << winsim::Utf16ToUtf8(path);
  return node;
}

using Texts = std::vector<std::u16string>;

// The "y" elements directly below an "x" are 1, 2 and 3 in document order. The 4 sits directly
// below "z" and comes before 3 in the text, so a path that takes too much or changes the order
// gives a different list.
constexpr char16_t kTree[] =
    u"<x><y>1</y><z><x><y>2</y></x><y>4</y></z><y>3</y></x>";

// The fixture's TearDown expects no live objects, so everything a test takes must sit in a local
// ComPtr that is released when the test body ends.
class XmlObjectTest : public XmlTest {};

TEST_F(XmlObjectTest, PathsFromTheDocumentAndFromNodes) {
  auto document = Parse(kTree);
  ASSERT_TRUE(document);
  struct Case {
    const char16_t* path;
    Texts texts;
  };
  const Case fromDocument[] = {
      {u"//x/y", {u"1", u"2", u"3"}},  // anywhere, in document order
      {u"/x/y", {u"1", u"3"}},         // from the root element only
      {u"//z/y", {u"4"}},
      {u"x/y", {u"1", u"3"}},          // relative to the document node
      {u"/y", {}},                     // the root is not "y"
      {u"//nothing", {}},
  };
  // The whole list is compared, so order and count matter as well as the texts.
  for (const Case& c : fromDocument) {
    EXPECT_EQ(SelectTexts(document.Get(), c.path), c.texts) << winsim::Utf16ToUtf8(c.path);
  }

  // "z" is the context node for the second table. It has one "y" of its own (4) and one below its
  // inner "x" (2), so a relative path and a rooted one cannot give the same answer by chance.
  auto z = SelectOne(document.Get(), u"//z");
  ASSERT_TRUE(z);
  const Case fromNode[] = {
      {u"x/y", {u"2"}},                // relative: children of the node asked
      {u"y", {u"4"}},
      {u"//x/y", {u"1", u"2", u"3"}},  // "//" still searches the whole document
      {u"/x/y", {u"1", u"3"}},         // "/" still starts at the root
      {u"x/y/q", {}},
  };
  for (const Case& c : fromNode) EXPECT_EQ(SelectTexts(z.Get(), c.path), c.texts) << winsim::Utf16ToUtf8(c.path);
}

TEST_F(XmlObjectTest, SingleNodeIsTheFirstInDocumentOrderAndMissingOnesAnswerFalse) {
  auto document = Parse(kTree);
  ASSERT_TRUE(document);
  // Four nodes match "//y", and the first in document order is 1.
  EXPECT_EQ(Text(SelectOne(document.Get(), u"//y").Get()), u"1");
  EXPECT_EQ(Text(SelectOne(document.Get(), u"//z/x/y").Get()), u"2");
  // The inner "x" is a child of "z", so the step from "x" straight to "x" finds nothing. No match
  // is S_FALSE, not an error code.
  EXPECT_FALSE(SelectOne(document.Get(), u"//x/x/y", S_FALSE));  // no "x" directly below an "x"
  auto none = SelectOne(document.Get(), u"//missing", S_FALSE);
  EXPECT_FALSE(none);
  // A leading "/" tests the root element, which is "x"; "z" lies one level deeper.
  EXPECT_FALSE(SelectOne(document.Get(), u"/z", S_FALSE));
}

TEST_F(XmlObjectTest, BadPathsAndNullArguments) {
  auto document = Parse(kTree);
  ASSERT_TRUE(document);
  // The rejected paths are of two kinds: "", "//[" and "/x/" are not complete expressions, while
  // "1+1" and "count(//y)" are well formed but yield a number instead of nodes.
  for (const char16_t* bad : {u"", u"//[", u"1+1", u"count(//y)", u"/x/"}) {
    const winsim::Bstr path(bad);
    ComPtr<IXmlNodeList> list;
    // A bad path answers E_INVALIDARG, which keeps it apart from a good path without matches: S_OK
    // with an empty list here, S_FALSE for a single node.
    EXPECT_EQ(document->SelectNodes(path.get(), list.Receive()), E_INVALIDARG) << winsim::Utf16ToUtf8(bad);
    EXPECT_FALSE(list);
    ComPtr<IXmlNode> node;
    EXPECT_EQ(document->SelectSingleNode(path.get(), node.Receive()), E_INVALIDARG);
    EXPECT_FALSE(node);
  }
  const winsim::Bstr path(u"//y");
  EXPECT_EQ(document->SelectNodes(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(document->SelectSingleNode(path.get(), nullptr), E_POINTER);
  ComPtr<IXmlNode> node;
  // With a valid receiver in place, the null path alone has to cause E_POINTER.
  EXPECT_EQ(document->SelectSingleNode(nullptr, node.Receive()), E_POINTER);
  EXPECT_EQ(document->GetText(nullptr), E_POINTER);
}

TEST_F(XmlObjectTest, NodeListBounds) {
  auto document = Parse(kTree);
  ASSERT_TRUE(document);
  const winsim::Bstr path(u"/x/y");
  ComPtr<IXmlNodeList> list;
  ASSERT_EQ(document->SelectNodes(path.get(), list.Receive()), S_OK);
  long length = 0;
  ASSERT_EQ(list->GetLength(&length), S_OK);
  EXPECT_EQ(length, 2);
  // The list holds two nodes, so 0 and 1 are the valid indexes; -1 lies just before them and 2
  // just after.
  for (long index : {-1L, 2L, 100L}) {
    // The raw pointer starts with a non-null junk value so the check below proves that GetItem
    // wrote null. It owns no reference and must not be released.
    IXmlNode* node = reinterpret_cast<IXmlNode*>(1);
    EXPECT_EQ(list->GetItem(index, &node), S_FALSE) << index;
    EXPECT_EQ(node, nullptr);
  }
  EXPECT_EQ(list->GetItem(0, nullptr), E_POINTER);
  EXPECT_EQ(list->GetLength(nullptr), E_POINTER);
}

TEST_F(XmlObjectTest, AttributeMapGivesAttributeNodesByExactName) {
  // "q" is present but empty and "Case" has a capital, so the table can tell an empty value from a
  // missing one and an exact name match from one that ignores case.
  auto document = Parse(u"<a p=\"one\" q=\"\" Case=\"c\">text</a>");
  ASSERT_TRUE(document);
  auto a = SelectOne(document.Get(), u"/a");
  ASSERT_TRUE(a);
  ComPtr<IXmlAttributeMap> map;
  ASSERT_EQ(a->GetAttributes(map.Receive()), S_OK);
  ASSERT_TRUE(map);

  struct Case {
    const char16_t* name;
    HRESULT expected;
    const char16_t* text;
  };
  const Case cases[] = {
      {u"p", S_OK, u"one"}, {u"q", S_OK, u""}, {u"Case", S_OK, u"c"}, {u"case", S_FALSE, nullptr}, {u"r", S_FALSE, nullptr},
  };
  for (const Case& c : cases) {
    const winsim::Bstr name(c.name);
    ComPtr<IXmlNode> attribute;
    EXPECT_EQ(map->GetNamedItem(name.get(), attribute.Receive()), c.expected) << winsim::Utf16ToUtf8(c.name);
    // A null text marks an attribute that must not be found, and such a case ends here because
    // there is no node to look at.
    if (c.text == nullptr) {
      EXPECT_FALSE(attribute);
      continue;
    }
    ASSERT_TRUE(attribute);
    EXPECT_EQ(Text(attribute.Get()), c.text);
    long type = 0;
    EXPECT_EQ(attribute->GetNodeType(&type), S_OK);
    // 2 is the DOM node type of an attribute.
    EXPECT_EQ(type, 2);
    winsim::Bstr nodeName;
    EXPECT_EQ(attribute->GetNodeName(nodeName.out()), S_OK);
    EXPECT_EQ(nodeName.view(), c.name);
    // An attribute has no attributes and no element view.
    ComPtr<IXmlAttributeMap> none;
    EXPECT_EQ(attribute->GetAttributes(none.Receive()), S_FALSE);
    ComPtr<IXmlElement> element;
    EXPECT_EQ(attribute->QueryInterface(IID_XmlElement, element.ReceiveVoid()), E_NOINTERFACE);
  }
  // Attribute selection by path works too.
  EXPECT_EQ(Text(SelectOne(document.Get(), u"/a/@p").Get()), u"one");

  // Text nodes and the document itself have no attribute map.
  auto text = SelectOne(a.Get(), u"text()");
  // The assertion has to stop the test here, since the next calls go through this pointer.
  ASSERT_TRUE(text);
  ComPtr<IXmlAttributeMap> none;
  EXPECT_EQ(text->GetAttributes(none.Receive()), S_FALSE);
  EXPECT_FALSE(none);
  EXPECT_EQ(document->GetAttributes(none.Receive()), S_FALSE);
}

TEST_F(XmlObjectTest, ElementViewAnswersAttributesAsVariants) {
  auto document = Parse(u"<a ext=\".exe\" order=\"3\"><b/>t</a>");
  ASSERT_TRUE(document);
  auto a = SelectOne(document.Get(), u"//a");
  ASSERT_TRUE(a);
  ComPtr<IXmlElement> element;
  // The element view is reached by QueryInterface on the selected node, not by a new selection, so
  // both pointers stand for one element.
  ASSERT_EQ(a->QueryInterface(IID_XmlElement, element.ReceiveVoid()), S_OK);
  ASSERT_TRUE(element);

  const winsim::Bstr ext(u"ext");
  winsim::Variant value;
  EXPECT_EQ(element->GetAttribute(ext.get(), value.get()), S_OK);
  // The type is asserted before bstrVal is read, because that member of the union is only
  // meaningful for VT_BSTR.
  ASSERT_EQ(value.type(), VT_BSTR);
  EXPECT_EQ(std::u16string(value->bstrVal), u".exe");

  const winsim::Bstr missing(u"missing");
  winsim::Variant none;
  EXPECT_EQ(element->GetAttribute(missing.get(), none.get()), S_FALSE);
  // A missing attribute is reported twice, by the S_FALSE status and by the VT_NULL type of the
  // variant.
  EXPECT_EQ(none.type(), VT_NULL);
  EXPECT_EQ(element->GetAttribute(nullptr, none.get()), E_POINTER);
  EXPECT_EQ(element->GetAttribute(ext.get(), nullptr), E_POINTER);

  winsim::Bstr tag;
  EXPECT_EQ(element->GetTagName(tag.out()), S_OK);
  EXPECT_EQ(tag.view(), u"a");
  // The view is the same node: its node slots still work.
  EXPECT_EQ(Text(element.Get()), u"t");

  // Text nodes have no element view; the document's root element is one.
  ComPtr<IXmlElement> notElement;
  // The temporary pointer that SelectOne returns keeps the text node alive until the end of this
  // statement, long enough for the call.
  EXPECT_EQ(SelectOne(a.Get(), u"text()")->QueryInterface(IID_XmlElement, notElement.ReceiveVoid()), E_NOINTERFACE);
  EXPECT_FALSE(notElement);
  ComPtr<IXmlElement> root;
  ASSERT_EQ(document->GetDocumentElement(root.Receive()), S_OK);
  winsim::Variant order;
  const winsim::Bstr orderName(u"order");
  EXPECT_EQ(root->GetAttribute(orderName.get(), order.get()), S_OK);
  // The value looks like a number but still arrives as a string; no conversion takes place.
  EXPECT_EQ(std::u16string(order->bstrVal), u"3");
}

TEST_F(XmlObjectTest, TextIsTheUntrimmedStringValueOfMixedContent) {
  auto document = Parse(
      u"<m>one <b>two<i> deep</i></b><![CDATA[<three>]]> four <empty/></m>"
      u"");
  ASSERT_TRUE(document);
  struct Case {
    const char16_t* path;
    const char16_t* text;
  };
  // The text of "/m" joins all descendants in order: "one " + "two" + " deep" + "<three>" + " four
  // " + "" gives "one two deep<three> four ". The path "/m/text()" gives just "one " because
  // SelectOne takes the first of the text nodes.
  const Case cases[] = {
      {u"/m", u"one two deep<three> four "},
      {u"//b", u"two deep"},
      {u"//i", u" deep"},
      {u"//empty", u""},
      {u"/m/text()", u"one "},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(SelectOne(document.Get(), c.path).Get()), c.text) << winsim::Utf16ToUtf8(c.path);
  // The document node answers with the same string as its root element.
  EXPECT_EQ(Text(document.Get()), u"one two deep<three> four ");
  // Entities and character references are decoded.
  auto escaped = Parse(u"<e a=\"&lt;&#x41;\">&amp;&#233;</e>");
  ASSERT_TRUE(escaped);
  // The reference &#233; is decimal for U+00E9, and &#x41; in the attribute is hexadecimal for
  // "A".
  EXPECT_EQ(Text(SelectOne(escaped.Get(), u"/e").Get()), u"&\u00e9");
  EXPECT_EQ(Text(SelectOne(escaped.Get(), u"/e/@a").Get()), u"<A");
}

TEST_F(XmlObjectTest, LoadXmlOfBadTextLeavesAnEmptyDocument) {
  auto document = NewDocument();
  ASSERT_TRUE(document);
  // Before any load there is nothing to find.
  EXPECT_FALSE(SelectOne(document.Get(), u"//a", S_FALSE));
  ComPtr<IXmlElement> root;
  EXPECT_EQ(document->GetDocumentElement(root.Receive()), S_FALSE);

  // 7 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so the checks on the flag prove that
  // LoadXml wrote it.
  VARIANT_BOOL parsed = 7;
  const winsim::Bstr good(u"<a><b>1</b></a>");
  ASSERT_EQ(document->LoadXml(good.get(), &parsed), S_OK);
  EXPECT_EQ(parsed, VARIANT_TRUE);
  EXPECT_EQ(Text(SelectOne(document.Get(), u"//b").Get()), u"1");

  // The texts fail for different reasons: crossed tags, no element at all, nothing, an unclosed
  // root and two roots.
  for (const char16_t* bad : {u"<a><b></a>", u"just text", u"", u"<a>", u"<a/><b/>"}) {
    // Good content is loaded again in each round, so the failed load that follows has something to
    // discard.
    ASSERT_EQ(document->LoadXml(good.get(), &parsed), S_OK);
    const winsim::Bstr text(bad);
    parsed = 7;
    EXPECT_EQ(document->LoadXml(text.get(), &parsed), S_FALSE) << winsim::Utf16ToUtf8(bad);
    EXPECT_EQ(parsed, VARIANT_FALSE);
    EXPECT_FALSE(SelectOne(document.Get(), u"//b", S_FALSE));  // the earlier content is gone
    EXPECT_EQ(document->GetDocumentElement(root.Receive()), S_FALSE);
  }
  parsed = 7;
  // A null text counts as text that does not parse and still sets the flag, whereas a null flag
  // pointer is an argument error.
  EXPECT_EQ(document->LoadXml(nullptr, &parsed), S_FALSE);
  EXPECT_EQ(parsed, VARIANT_FALSE);
  EXPECT_EQ(document->LoadXml(good.get(), nullptr), E_POINTER);
  // The count is 1 good load, 5 rounds of 2 loads, 1 with null text and 1 with a null flag: 1 + 10
  // + 1 + 1 = 13. The call that answers E_POINTER is recorded too, so adding a bad text to the
  // loop raises the number by 2.
  EXPECT_EQ(Calls("XmlLoadXml"), 13);
}

TEST_F(XmlObjectTest, LoadXmlAcceptsAByteOrderMarkAndIgnoresTheDeclaredEncoding) {
  auto document = NewDocument();
  ASSERT_TRUE(document);
  // The string is already UTF-16 although its declaration names utf-8. A loader that followed the
  // declaration would misread the two Chinese characters.
  const winsim::Bstr text(u"\ufeff<?xml version=\"1.0\" encoding=\"utf-8\"?><a>\u4e2d\u6587</a>");
  VARIANT_BOOL parsed = 0;
  ASSERT_EQ(document->LoadXml(text.get(), &parsed), S_OK);
  EXPECT_EQ(parsed, VARIANT_TRUE);
  EXPECT_EQ(Text(SelectOne(document.Get(), u"/a").Get()), u"\u4e2d\u6587");
}

TEST_F(XmlObjectTest, LoadBytesDetectsTheEncoding) {
  std::u16string wide = u"\ufeff<a>w\u00e9</a>";
  // Each char16_t takes two bytes, copied in the machine's own order; the leading U+FEFF tells the
  // loader which order that is.
  std::string utf16(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
  struct Case {
    const char* name;
    std::string bytes;
    HRESULT expected;
    const char16_t* text;
  };
  // The bytes C3 A9 are the UTF-8 form of U+00E9, so a loader that took one byte per character
  // would give two characters there. A null text marks input that must not parse.
  const Case cases[] = {
      {"utf-8 with declaration", "<?xml version=\"1.0\" encoding=\"utf-8\"?><a>h\xC3\xA9</a>", S_OK, u"h\u00e9"},
      {"utf-8 plain", "<a>plain</a>", S_OK, u"plain"},
      {"utf-8 with byte-order mark", "\xEF\xBB\xBF<a>bom</a>", S_OK, u"bom"},
      {"utf-16 with byte-order mark", utf16, S_OK, u"w\u00e9"},
      {"broken", "<a><b></a>", S_FALSE, nullptr},
      {"empty", "", S_FALSE, nullptr},
  };
  for (const Case& c : cases) {
    // A new document for each case keeps content of an earlier one from hiding a failed load.
    auto document = NewDocument();
    ASSERT_TRUE(document);
    VARIANT_BOOL parsed = 7;
    EXPECT_EQ(document->LoadBytes(c.bytes.data(), static_cast<ULONG>(c.bytes.size()), &parsed), c.expected) << c.name;
    EXPECT_EQ(parsed, c.text != nullptr ? VARIANT_TRUE : VARIANT_FALSE) << c.name;
    if (c.text != nullptr) {
      EXPECT_EQ(Text(SelectOne(document.Get(), u"/a").Get()), c.text) << c.name;
    }
  }
  auto document = NewDocument();
  VARIANT_BOOL parsed = 7;
  // A null buffer is answered like bad input even though the length claims 5 bytes.
  EXPECT_EQ(document->LoadBytes(nullptr, 5, &parsed), S_FALSE);
  EXPECT_EQ(parsed, VARIANT_FALSE);
  EXPECT_EQ(document->LoadBytes("<a/>", 4, nullptr), E_POINTER);
}

TEST_F(XmlObjectTest, NodeKindsNamesParentsAndChildren) {
  auto document = Parse(u"<r k=\"v\">t<c/><![CDATA[d]]></r>");
  ASSERT_TRUE(document);
  long type = 0;
  winsim::Bstr name;
  EXPECT_EQ(document->GetNodeType(&type), S_OK);
  // 9 is the DOM node type of a document, the top of the tree, which is why it has no parent.
  EXPECT_EQ(type, 9);
  EXPECT_EQ(document->GetNodeName(name.out()), S_OK);
  EXPECT_EQ(name.view(), u"#document");
  ComPtr<IXmlNode> parent;
  EXPECT_EQ(document->GetParentNode(parent.Receive()), S_FALSE);
  EXPECT_FALSE(parent);

  auto r = SelectOne(document.Get(), u"/r");
  ComPtr<IXmlNodeList> children;
  ASSERT_EQ(r->GetChildNodes(children.Receive()), S_OK);
  long count = 0;
  ASSERT_EQ(children->GetLength(&count), S_OK);
  // The children are the text, "c" and the CDATA section. The attribute "k" is not a child and
  // must not be counted.
  ASSERT_EQ(count, 3);
  struct Expected {
    long type;
    const char16_t* name;
  };
  // The DOM types are 3 for text, 1 for an element and 4 for CDATA. The CDATA section stays a node
  // of its own and is not turned into plain text.
  const Expected expected[] = {{3, u"#text"}, {1, u"c"}, {4, u"#cdata-section"}};
  for (long i = 0; i < count; ++i) {
    ComPtr<IXmlNode> child;
    ASSERT_EQ(children->GetItem(i, child.Receive()), S_OK);
    EXPECT_EQ(child->GetNodeType(&type), S_OK);
    EXPECT_EQ(type, expected[i].type) << i;
    EXPECT_EQ(child->GetNodeName(name.out()), S_OK);
    EXPECT_EQ(name.view(), expected[i].name) << i;
    ComPtr<IXmlNode> up;
    ASSERT_EQ(child->GetParentNode(up.Receive()), S_OK);
    EXPECT_EQ(up->GetNodeName(name.out()), S_OK);
    EXPECT_EQ(name.view(), u"r");
  }
  ComPtr<IXmlNode> top;
  ASSERT_EQ(r->GetParentNode(top.Receive()), S_OK);
  // The parent of the root element is the document node, so the climb from any child ends at type
  // 9.
  EXPECT_EQ(top->GetNodeType(&type), S_OK);
  EXPECT_EQ(type, 9);
}

TEST_F(XmlObjectTest, NodesKeepTheirTreeAfterTheDocumentGoesOrReloads) {
  auto document = Parse(u"<a><b>first</b></a>");
  ASSERT_TRUE(document);
  auto b = SelectOne(document.Get(), u"//b");
  ASSERT_TRUE(b);
  const winsim::Bstr second(u"<a><b>second</b></a>");
  VARIANT_BOOL parsed = 0;
  // Loading into the same document object gives it a new tree while "b" still points into the old
  // one.
  ASSERT_EQ(document->LoadXml(second.get(), &parsed), S_OK);
  EXPECT_EQ(Text(b.Get()), u"first");
  EXPECT_EQ(Text(SelectOne(document.Get(), u"//b").Get()), u"second");
  // This drops the test's last pointer to the document, so from here on the old tree lives through
  // "b" alone.
  document.Reset();
  EXPECT_EQ(Text(b.Get()), u"first");
  ComPtr<IXmlNode> up;
  ASSERT_EQ(b->GetParentNode(up.Receive()), S_OK);
  // The parent can still be reached and read, which shows that a node keeps its whole tree and not
  // just itself.
  EXPECT_EQ(Text(up.Get()), u"first");
}

TEST_F(XmlObjectTest, InterfacesAndReservedSlots) {
  auto document = NewDocument();
  ASSERT_TRUE(document);
  ComPtr<IUnknown> unknown;
  EXPECT_EQ(document->QueryInterface(IID_IUnknown, unknown.ReceiveVoid()), S_OK);
  ComPtr<IXmlDocument> again;
  EXPECT_EQ(document->QueryInterface(IID_XmlDocument, again.ReceiveVoid()), S_OK);
  // Asking for the interface the pointer already has must give the same pointer back.
  EXPECT_EQ(again.Get(), document.Get());
  ComPtr<IXmlElement> element;
  EXPECT_EQ(document->QueryInterface(IID_XmlElement, element.ReceiveVoid()), E_NOINTERFACE);
  EXPECT_EQ(document->QueryInterface(IID_XmlDocument, nullptr), E_POINTER);

  // COM callers reach a method by its position in the table, so the reserved slots must exist and
  // answer E_NOTIMPL. Removing one would shift every method after it.
  EXPECT_EQ(document->Reserved3(), E_NOTIMPL);
  EXPECT_EQ(document->Reserved13(), E_NOTIMPL);
  EXPECT_EQ(document->Reserved25(), E_NOTIMPL);
  EXPECT_EQ(document->Reserved29(), E_NOTIMPL);
  EXPECT_EQ(document->Reserved40(), E_NOTIMPL);

  const winsim::Bstr text(u"<a x=\"1\"><b/></a>");
  VARIANT_BOOL parsed = 0;
  // Elements, lists and maps come out of a parsed tree, so content is needed before their reserved
  // slots can be called.
  ASSERT_EQ(document->LoadXml(text.get(), &parsed), S_OK);
  ComPtr<IXmlElement> root;
  ASSERT_EQ(document->GetDocumentElement(root.Receive()), S_OK);
  EXPECT_EQ(root->Reserved8(), E_NOTIMPL);
  EXPECT_EQ(root->Reserved32(), E_NOTIMPL);
  ComPtr<IXmlNodeList> list;
  ASSERT_EQ(root->GetChildNodes(list.Receive()), S_OK);
  EXPECT_EQ(list->Reserved6(), E_NOTIMPL);
  ComPtr<IXmlAttributeMap> map;
  ASSERT_EQ(root->GetAttributes(map.Receive()), S_OK);
  EXPECT_EQ(map->Reserved4(), E_NOTIMPL);
}

}  // namespace
}  // namespace pellan3::testing
