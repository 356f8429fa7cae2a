/*
 * Sorts grapheme clusters into word and blank by decoding just the first code point; the two tests
 * share no state, and a cluster such as a comma fails both.
 */
#include "tui/text_area_words.hpp"

#include <utf8proc.h>

#include "common/unicode_space.hpp"
#include "common/utf8.hpp"

namespace tui {

bool IsWordCluster(std::string_view cluster) {
  if (cluster.empty()) return false;
  const common::Decoded d = common::DecodeUtf8(cluster);
  if (!d.valid) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(d.cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    // The mark categories matter for a cluster that begins with a mark; "e" plus a combining
    // accent already matches LL through its "e".
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool IsBlankCluster(std::string_view cluster) {
  if (cluster.empty()) return false;
  const common::Decoded d = common::DecodeUtf8(cluster);
  // Malformed UTF-8 is no blank, just as it is no word above.
  return d.valid && common::IsUnicodeSpace(d.cp);
}

}  // namespace tui
