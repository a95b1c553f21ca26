#include "ShownPath.h"

#include <vector>

#include "winsim/filectl.h"
#include "winsim/utf.h"

namespace pellan3::host {
namespace {

// One character of a text to print (its UTF-8 bytes), or one byte that is not UTF-8.
struct Piece {
  std::string character;
  int byte = -1;
};

// The length of the UTF-8 character at text[at]; 0 when the bytes there are not one (a lone
// continuation byte, an overlong form, a surrogate, a cut-off sequence). A sequence is valid
// exactly when it survives the machine's own conversion there and back.
std::size_t CharacterLength(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (at + length > text.size()) return 0;
  const std::string_view sequence = text.substr(at, length);
  return winsim::Utf16ToUtf8(winsim::Utf8ToUtf16(sequence)) == sequence ? length : 0;
}

bool IsControl(const Piece& piece) {
  if (piece.character.size() != 1) return false;
  const auto c = static_cast<unsigned char>(piece.character[0]);
  return c < 0x20 || c == 0x7F;
}

// Whether the printed form of `piece` begins like an escape, so a backslash before it must be
// doubled.
bool ReadsAsEscape(const Piece& piece) {
  if (piece.byte >= 0 || IsControl(piece)) return true;
  return piece.character == "\\" || piece.character == "x";
}

std::string Hex(unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return std::string{'\\', 'x', kDigits[(value >> 4) & 0xF], kDigits[value & 0xF]};
}

std::string Printed(const std::vector<Piece>& pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece& piece = pieces[i];
    if (piece.byte >= 0) {
      out += Hex(static_cast<unsigned>(piece.byte));
    } else if (IsControl(piece)) {
      out += Hex(static_cast<unsigned char>(piece.character[0]));
    } else if (piece.character == "\\") {
      out += i + 1 < pieces.size() && ReadsAsEscape(pieces[i + 1]) ? "\\\\" : "\\";
    } else {
      out += piece.character;
    }
  }
  return out;
}

}  // namespace

std::string LineText(std::string_view hostBytes) {
  std::vector<Piece> pieces;
  for (std::size_t at = 0; at < hostBytes.size();) {
    const std::size_t length = CharacterLength(hostBytes, at);
    if (length == 0) {
      pieces.push_back({{}, static_cast<unsigned char>(hostBytes[at])});
      ++at;
    } else {
      pieces.push_back({std::string(hostBytes.substr(at, length))});
      at += length;
    }
  }
  return Printed(pieces);
}

std::string LineText(std::u16string_view text) {
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    const bool pair = unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                      text[i + 1] <= 0xDFFF;
    if (!pair && unit >= 0xDC80 && unit <= 0xDCFF) {
      pieces.push_back({{}, unit - 0xDC00});
    } else {
      pieces.push_back({winsim::Utf16ToUtf8(text.substr(i, pair ? 2 : 1))});
      if (pair) ++i;
    }
  }
  return Printed(pieces);
}

std::string ShownPath(std::u16string_view windowsPath) {
  const std::string host = winsim::test::HostPathOfHostFile(windowsPath);
  return host.empty() ? LineText(windowsPath) : LineText(host);
}

}  // namespace pellan3::host
