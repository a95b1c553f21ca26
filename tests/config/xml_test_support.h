// Shared fixture of the XML tests: a fresh machine with the base-library stand-in bound, documents
// parsed through it, and small readers of node texts.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "config/SettingsXml.h"
#include "core/base_library_support.h"
#include "pellan3/ComPtr.h"
#include "pellan3/XmlDocument.h"
#include "winsim/oleaut.h"

namespace pellan3::testing {

// The node's text (slot 20); "<unreadable>" when the call fails.
inline std::u16string Text(IXmlNode* node) {
  winsim::Bstr text;
  if (node == nullptr || node->GetText(text.out()) != S_OK) return u"<unreadable>";
  return std::u16string(text.view());
}

class XmlTest : public BaseLibraryTest {
 protected:
  void SetUp() override {
    BaseLibraryTest::SetUp();
    BindInDeepscan();
  }
  void TearDown() override {
    // Every document, node, list and map a test took has been released again.
    if (auto live = Control<StandinLiveObjectsFn>("StandinLiveObjects")) {
      EXPECT_EQ(live(), 0);
    }
    BaseLibraryTest::TearDown();
  }

  // A new, empty document object from the bound stand-in.
  static ComPtr<IXmlDocument> NewDocument() {
    ComPtr<IXmlDocument> document;
    EXPECT_EQ(BaseLibraryCreateObject(IID_XmlDocument, document.ReceiveVoid()), S_OK);
    return document;
  }
  // `xml` parsed into a new document; empty when it does not parse.
  static ComPtr<IXmlDocument> Parse(const char16_t* xml) {
    ComPtr<IXmlDocument> document;
    EXPECT_EQ(CreateXmlDocumentFromText(xml, document.Receive()), S_OK) << "does not parse";
    return document;
  }
};

}  // namespace pellan3::testing
