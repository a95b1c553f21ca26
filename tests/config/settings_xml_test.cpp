// The settings readers over the XML document object: numbers and flags, lists of texts, single
// texts, child and attribute texts, documents made from text and bytes, and what each reader does
// with missing nodes, empty texts and no node at all.
#include <climits>
#include <string>
#include <vector>

#include "config/xml_test_support.h"
#include "winsim/utf.h"

namespace pellan3::testing {
namespace {

using Texts = std::vector<std::u16string>;

class SettingsXmlTest : public XmlTest {};

TEST(SettingsTextToInt, DecimalWithSignAndLeadingSpace) {
  struct Case {
    const char16_t* text;
    int value;
  };
  // Parsing skips leading white space, takes one optional sign, then decimal digits up to the
  // first other character. So " -12abc" gives -12, "1 2" gives 1, and "0x10" stops at the x and
  // gives 0. A second sign ends the number before it starts, hence 0 for "--3". Values that do not
  // fit an int are clamped to its limits instead of wrapping.
  const Case cases[] = {
      {nullptr, 0},       {u"", 0},          {u"42", 42},        {u" -12abc", -12},   {u"abc", 0},
      {u"\t\n+7", 7},     {u"-", 0},         {u"--3", 0},        {u"0x10", 0},        {u"007", 7},
      {u"1 2", 1},        {u"99999999999", INT_MAX},             {u"-99999999999", INT_MIN},
  };
  for (const Case& c : cases) {
    // The null row has no text to convert, so its failure message spells the word out.
    EXPECT_EQ(SettingsTextToInt(c.text), c.value) << (c.text ? winsim::Utf16ToUtf8(c.text) : "null");
  }
}

TEST_F(SettingsXmlTest, ReadXmlIntStoresFoundNumbersAndKeepsMissingOnes) {
  auto document = Parse(
      u"<s><empty/><neg> -12abc</neg><word>abc</word><n>42</n><mixed>1<i>2</i></mixed>"
      u"<n>43</n><entnode><n>9</n></entnode></s>");
  ASSERT_TRUE(document);
  struct Case {
    const char16_t* path;
    int answer;
    int value;  // the field after the call, starting from 5
  };
  // The answer says whether a node was found, not whether its text is a number: "abc" and an empty
  // element answer 1 and overwrite the field with 0. "/n" finds nothing because the root element
  // is s, and the malformed path "//[" is treated like a missing node.
  const Case cases[] = {
      {u"//s/empty", 1, 0},   {u"//s/neg", 1, -12},  {u"//s/word", 1, 0},
      {u"//s/n", 1, 42},      // the first of two
      {u"//s/entnode/n", 1, 9},
      {u"//s/mixed", 1, 12},  // the string value of all text below
      {u"//s/missing", 0, 5}, {u"/n", 0, 5},         {u"//[", 0, 5},
  };
  for (const Case& c : cases) {
    // No row that finds a node expects 5, so a field still at 5 proves that the reader left it
    // alone. That is how a default set before the call survives a missing setting.
    int field = 5;
    EXPECT_EQ(ReadXmlInt(document.Get(), c.path, &field), c.answer) << winsim::Utf16ToUtf8(c.path);
    EXPECT_EQ(field, c.value) << winsim::Utf16ToUtf8(c.path);
    int flag = 5;
    // The flag reader is held to the same table, so it stores the number as it stands: 42 and -12
    // are not reduced to 1.
    EXPECT_EQ(ReadXmlFlag(document.Get(), c.path, &flag), c.answer);
    EXPECT_EQ(flag, c.value);
  }
  int field = 5;
  EXPECT_EQ(ReadXmlInt(nullptr, u"//s/n", &field), 0);
  EXPECT_EQ(ReadXmlInt(document.Get(), nullptr, &field), 0);
  EXPECT_EQ(field, 5);
  // Relative to a node.
  auto entnode = SelectXmlNode(document.Get(), u"//entnode");
  ASSERT_TRUE(entnode);
  // The path is resolved from entnode, so it yields 9 and not the 42 of the first n in the
  // document.
  EXPECT_EQ(ReadXmlInt(entnode.Get(), u"n", &field), 1);
  EXPECT_EQ(field, 9);
}

TEST_F(SettingsXmlTest, ReadXmlTextListSkipsEmptyTexts) {
  auto document = Parse(u"<l><i>a</i><i></i><i/><g><i>b</i></g><i>  </i><i> c </i><j>x</j></l>");
  ASSERT_TRUE(document);
  struct Case {
    const char16_t* path;
    int answer;
    Texts texts;
  };
  // Here the answer says whether the query could run. A path without matches still answers 1 with
  // an empty list, unlike ReadXmlInt, which answers 0 for a missing node; the malformed path
  // answers 0. Matches keep document order, and blanks around a text stay, as in " c ".
  const Case cases[] = {
      // White space alone is no text (the parser keeps no white-space-only text nodes).
      {u"//l/i", 1, {u"a", u" c "}},
      {u"//i", 1, {u"a", u"b", u" c "}},
      {u"//l/missing", 1, {}},
      {u"//[", 0, {}},
  };
  for (const Case& c : cases) {
    // The old entry must disappear in all rows, including the failing one: the list is replaced,
    // not appended to.
    Texts list = {u"stale"};
    EXPECT_EQ(ReadXmlTextList(document.Get(), c.path, &list), c.answer) << winsim::Utf16ToUtf8(c.path);
    EXPECT_EQ(list, c.texts) << winsim::Utf16ToUtf8(c.path);
  }
  Texts list = {u"stale"};
  EXPECT_EQ(ReadXmlTextList(nullptr, u"//i", &list), 0);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(ReadXmlTextList(document.Get(), u"//i", nullptr), 0);
}

TEST_F(SettingsXmlTest, ReadXmlTextCopiesOrEmpties) {
  auto document = Parse(u"<d><wdns> 8.8.8.8 </wdns><none></none></d>");
  ASSERT_TRUE(document);
  struct Case {
    const char16_t* path;
    const char16_t* text;
  };
  const Case cases[] = {{u"//d/wdns", u" 8.8.8.8 "}, {u"//d/none", u""}, {u"//d/missing", u""}};
  for (const Case& c : cases) {
    std::u16string text = u"stale";
    ReadXmlText(document.Get(), c.path, &text);
    EXPECT_EQ(text, c.text) << winsim::Utf16ToUtf8(c.path);
  }
  std::u16string text = u"stale";
  ReadXmlText(nullptr, u"//d/wdns", &text);
  EXPECT_EQ(text, u"");
}

TEST_F(SettingsXmlTest, ChildAndAttributeTexts) {
  auto document = Parse(u"<f tp=\"2\" e=\"\"><tp>1</tp><x><p>deep</p></x><p>name</p></f>");
  ASSERT_TRUE(document);
  auto f = SelectXmlNode(document.Get(), u"/f");
  ASSERT_TRUE(f);
  // The p inside x comes first in document order, so "name" shows that a plain name looks at
  // direct children and does not search deeper. The path "x/p" below reaches the nested one.
  EXPECT_EQ(GetChildText(f.Get(), u"p"), u"name");
  // tp exists both as a child with text 1 and as an attribute with value 2, so mixing up the two
  // lookups would show here and in the attribute checks below.
  EXPECT_EQ(GetChildText(f.Get(), u"tp"), u"1");
  EXPECT_EQ(GetChildText(f.Get(), u"x/p"), u"deep");
  EXPECT_EQ(GetChildText(f.Get(), u"missing"), u"");
  EXPECT_EQ(GetChildText(SelectXmlNode(f.Get(), u"x").Get(), u"tp"), u"");  // children only
  EXPECT_EQ(GetChildText(nullptr, u"p"), u"");

  EXPECT_EQ(GetAttributeText(f.Get(), u"tp"), u"2");
  EXPECT_EQ(GetAttributeText(f.Get(), u"e"), u"");
  // An absent attribute reads the same as the empty e above. GetElementAttributeText, used further
  // down, reports absence through its false answer.
  EXPECT_EQ(GetAttributeText(f.Get(), u"missing"), u"");
  EXPECT_EQ(GetAttributeText(f.Get(), u"TP"), u"");
  EXPECT_EQ(GetAttributeText(document.Get(), u"tp"), u"");  // the document has no attributes
  EXPECT_EQ(GetAttributeText(nullptr, u"tp"), u"");

  std::u16string value = u"kept";
  EXPECT_TRUE(GetElementAttributeText(f.Get(), u"tp", &value));
  EXPECT_EQ(value, u"2");
  // Set once for the three failing calls that follow; the final check shows that none of them
  // touched the output.
  value = u"kept";
  EXPECT_FALSE(GetElementAttributeText(f.Get(), u"missing", &value));
  EXPECT_FALSE(GetElementAttributeText(document.Get(), u"tp", &value));  // no element view
  EXPECT_FALSE(GetElementAttributeText(SelectXmlNode(f.Get(), u"@tp").Get(), u"tp", &value));
  EXPECT_EQ(value, u"kept");
}

TEST_F(SettingsXmlTest, SelectHelpers) {
  auto document = Parse(u"<a><b>1</b><b>2</b></a>");
  ASSERT_TRUE(document);
  auto nodes = SelectXmlNodes(document.Get(), u"//b");
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(Text(nodes[1].Get()), u"2");
  EXPECT_TRUE(SelectXmlNodes(document.Get(), u"//c").empty());
  EXPECT_TRUE(SelectXmlNodes(nullptr, u"//b").empty());
  EXPECT_EQ(Text(SelectXmlNode(document.Get(), u"//b").Get()), u"1");
  EXPECT_FALSE(SelectXmlNode(document.Get(), u"//c"));
  EXPECT_FALSE(SelectXmlNode(document.Get(), u"//["));
}

TEST_F(SettingsXmlTest, DocumentsFromTextAndBytes) {
  // A pointer that is neither null nor valid: the null checks below pass only if the function
  // clears the output on failure. It must not be dereferenced or released.
  IXmlDocument* document = reinterpret_cast<IXmlDocument*>(1);
  // Unparsable text answers S_FALSE, which the SUCCEEDED macro counts as success. A caller has to
  // compare with S_OK or test the pointer.
  EXPECT_EQ(CreateXmlDocumentFromText(u"<a><b></a>", &document), S_FALSE);
  EXPECT_EQ(document, nullptr);
  EXPECT_EQ(CreateXmlDocumentFromText(nullptr, &document), S_FALSE);
  EXPECT_EQ(document, nullptr);
  EXPECT_EQ(CreateXmlDocumentFromText(u"<a/>", nullptr), E_POINTER);

  // The three bytes are one UTF-8 character: 0x4000 from E4, 0xE00 from B8 and 0x2D from AD add up
  // to U+4E2D. The text has no XML declaration, so the parser has to take UTF-8 by default.
  const std::string utf8 = "<a>\xE4\xB8\xAD</a>";
  ComPtr<IXmlDocument> fromBytes;
  ASSERT_EQ(CreateXmlDocumentFromBytes(utf8.data(), static_cast<ULONG>(utf8.size()), fromBytes.Receive()), S_OK);
  EXPECT_EQ(GetChildText(fromBytes.Get(), u"a"), u"\u4e2d");
  ComPtr<IXmlDocument> broken;
  EXPECT_EQ(CreateXmlDocumentFromBytes("<a>", 3, broken.Receive()), S_FALSE);
  EXPECT_FALSE(broken);
}

TEST_F(SettingsXmlTest, CreationFailureIsAnswered) {
  // The injected E_OUTOFMEMORY does not reach the caller: the answer comes from the last library
  // asked.
  Control<StandinSetObjectFailureFn>("StandinSetObjectFailure")(&IID_XmlDocument, E_OUTOFMEMORY);
  ComPtr<IXmlDocument> document;
  // The base library refuses; the configuration library, asked next, does not offer the class.
  EXPECT_EQ(CreateXmlDocumentFromText(u"<a/>", document.Receive()), E_NOINTERFACE);
  EXPECT_FALSE(document);
  EXPECT_EQ(CreateXmlDocumentFromBytes("<a/>", 4, document.Receive()), E_NOINTERFACE);
  EXPECT_FALSE(document);
}

}  // namespace
}  // namespace pellan3::testing
