#include "ui/mention.hpp"

#include <re2/re2.h>

#include "common/utf8.hpp"

namespace ui {
namespace {

bool isMeta(char c) {
  switch (c) {
    case '\\':
    case '.':
    case '+':
    case '*':
    case '?':
    case '(':
    case ')':
    case '|':
    case '[':
    case ']':
    case '{':
    case '}':
    case '^':
    case '$':
      return true;
    default:
      return false;
  }
}

// RE2 lets a byte that is not UTF-8 match no character at all, so "@bob\xff" would not end
// the name there. Each such byte stands for U+FFFD instead, which is not a word character.
std::string withReplacementChars(std::string_view body) {
  // Sized exactly: a long body of stray bytes triples, and must not double again in growing.
  std::size_t size = 0;
  for (std::string_view rest = body; !rest.empty();) {
    const common::Decoded d = common::DecodeUtf8(rest);
    size += d.valid ? d.size : 3;
    rest.remove_prefix(d.size);
  }
  std::string out;
  out.reserve(size);
  while (!body.empty()) {
    const common::Decoded d = common::DecodeUtf8(body);
    if (d.valid) {
      out.append(body.substr(0, d.size));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    body.remove_prefix(d.size);
  }
  return out;
}

bool validUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const common::Decoded d = common::DecodeUtf8(text.substr(i));
    if (!d.valid) return false;
    i += d.size;
  }
  return true;
}

}  // namespace

std::string mentionPattern(std::string_view alias) {
  std::string pattern = "(?i)@";
  for (const char c : alias) {
    if (isMeta(c)) pattern += '\\';
    pattern += c;
  }
  pattern += R"(($|[^\w-]))";
  return pattern;
}

Mention::Mention(std::string_view alias) {
  if (!validUtf8(alias)) return;
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(mentionPattern(alias), options);
  if (re->ok()) re_ = std::move(re);
}

Mention::~Mention() = default;
Mention::Mention(Mention&&) noexcept = default;
Mention& Mention::operator=(Mention&&) noexcept = default;

bool Mention::Matches(std::string_view body) const {
  if (!re_) return false;
  if (validUtf8(body)) return re2::RE2::PartialMatch(body, *re_);
  return re2::RE2::PartialMatch(withReplacementChars(body), *re_);
}

}  // namespace ui
