// The host part of URL texts.
#include <gtest/gtest.h>

#include "config/UrlHost.h"
#include "winsim/utf.h"

namespace pellan3 {
namespace {

struct UrlHostCase {
  const char16_t* url;
  const char16_t* host;
};

TEST(UrlHostTest, HostPartOfEachForm) {
  const UrlHostCase cases[] = {
      {u"https://q.example.com/api/v1?x=1", u"q.example.com"},
      {u"http://q.example.com:8080/", u"q.example.com:8080"},
      {u"http://q.example.com", u"q.example.com"},  // no path: to the end
      {u"http://", u""},
      {u"q.example.com/path", u"q.example.com/path"},  // no scheme: the whole text
      {u"://q.example.com/path", u"://q.example.com/path"},  // "://" at the start does not count
      {u"a://b://c/d", u"b:"},  // the first "://" counts
      {u"", u""},
  };
  for (const UrlHostCase& c : cases)
    EXPECT_EQ(ExtractUrlHost(c.url), c.host) << winsim::Utf16ToUtf8(c.url);
}

}  // namespace
}  // namespace pellan3
