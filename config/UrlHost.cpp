// The host part of a URL text.
#include "config/UrlHost.h"

namespace pellan3 {

std::u16string ExtractUrlHost(std::u16string_view url) {
  std::size_t scheme = url.find(u"://");
  if (scheme == std::u16string_view::npos || scheme == 0) return std::u16string(url);
  std::u16string_view rest = url.substr(scheme + 3);
  return std::u16string(rest.substr(0, rest.find(u'/')));
}

}  // namespace pellan3
