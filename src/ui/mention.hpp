#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace ui {

// The pattern text that finds "@" + alias in a body: case-insensitive with Unicode simple case
// folding, the alias's regular-expression metacharacters quoted, and the name ended by the end
// of the body or by a character that is neither a word character nor "-".
std::string mentionPattern(std::string_view alias);

// The compiled mention pattern of one window.
class Mention {
 public:
  // An alias that is not valid UTF-8 cannot become a pattern; such a Mention never matches.
  explicit Mention(std::string_view alias);
  ~Mention();
  Mention(Mention&&) noexcept;
  Mention& operator=(Mention&&) noexcept;

  // True when the pattern matches anywhere in the raw body.
  bool Matches(std::string_view body) const;
  // False when the alias could not be compiled.
  bool Valid() const { return re_ != nullptr; }

 private:
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace ui
