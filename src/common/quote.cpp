/*
 * Renders text as a quoted, escaped string. Quote decodes one code point at a time and picks the
 * first form that fits: a raw byte escape for malformed input, a short escape, a hex escape for
 * other ASCII controls, the original bytes if printable, or else a Unicode escape.
 */
#include "common/quote.hpp"

#include <utf8proc.h>

#include "common/utf8.hpp"

namespace common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first, with leading zeros: 0xA0 with 4 digits shifts by
// 12, 8, 4 and 0 and gives "00a0".
void appendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Letters, marks, numbers, punctuation and symbols, plus the ASCII blank.
bool isPrint(char32_t cp) {
  // The blank's category is space separator, which is not in the list below, so other blanks such
  // as U+00A0 end up escaped.
  if (cp == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const Decoded d = DecodeUtf8(text);
    // Validity is tested rather than the code point, because malformed input also decodes as
    // U+FFFD. A genuine U+FFFD in the text is a symbol and passes through unchanged.
    if (!d.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
    } else {
      switch (d.cp) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (d.cp < 0x20 || d.cp == 0x7F) {
            out += "\\x";
            appendHex(out, d.cp, 2);
          } else if (isPrint(d.cp)) {
            out.append(text.substr(0, d.size));
          } else if (d.cp <= 0xFFFF) {
            out += "\\u";
            appendHex(out, d.cp, 4);
          } else {
            out += "\\U";
            appendHex(out, d.cp, 8);
          }
      }
    }
    // For malformed input the size is 1, so the loop advances and tries the next byte afresh.
    text.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

}  // namespace common
