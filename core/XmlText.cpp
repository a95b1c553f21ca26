/*
 * Builds an escaped copy in one pass over the input, so the ampersands of the entities it writes
 * are not escaped in turn.
 */
#include "core/XmlText.h"

namespace pellan3 {

std::u16string EscapeXmlText(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    switch (c) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'"': out += u"&quot;"; break;
      case u'\'': out += u"&apos;"; break;
      default: out += c; break;
    }
  }
  return out;
}

}  // namespace pellan3
