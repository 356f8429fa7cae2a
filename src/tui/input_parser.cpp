/*
 * Turns the bytes a terminal sends into key and focus events. Feed appends them to pending_ and
 * Drain decodes what is complete, leaving a tail that may be the start of a longer sequence. That
 * tail waits for more bytes or until Timeout, once kEscapeTimeout has passed since pendingSince_,
 * runs Drain with `final` set and settles it as it stands. Deadline tells the caller when that is
 * due. The parse helpers only report a Result; Drain alone consumes input and calls the sinks.
 */
#include "tui/input_parser.hpp"

#include "common/utf8.hpp"

namespace tui {
namespace {

constexpr char kEsc = '\x1b';

// NeedMore means the bytes fit so far but do not end the sequence; Invalid means they do not form
// one, and the caller tries another reading.
enum class Parse { Done, NeedMore, Invalid };

struct Result {
  Parse state;
  std::size_t size = 0;
  std::optional<KeyEvent> key;  // nothing: a sequence we do not use (dropped)
  std::optional<bool> focus;    // a focus report: gained (true) or lost
};

// The parameter is 1 plus a bit mask: 6 leaves 5, which is Shift and Ctrl. 0 (absent) and 1 mean
// no modifier.
Mod modsFromParam(int m) {
  if (m < 2) return Mod::None;
  const int bits = m - 1;
  Mod mods = Mod::None;
  if ((bits & 1) != 0) mods = mods | Mod::Shift;
  if ((bits & 2) != 0) mods = mods | Mod::Alt;
  if ((bits & 4) != 0) mods = mods | Mod::Ctrl;
  if ((bits & 8) != 0) mods = mods | Mod::Alt;  // Meta
  return mods;
}

std::optional<Key> letterKey(char c) {
  switch (c) {
    case 'A':
      return Key::Up;
    case 'B':
      return Key::Down;
    case 'C':
      return Key::Right;
    case 'D':
      return Key::Left;
    case 'H':
      return Key::Home;
    case 'F':
      return Key::End;
    case 'P':
      return Key::F1;
    case 'Q':
      return Key::F2;
    case 'R':
      return Key::F3;
    case 'S':
      return Key::F4;
    case 'Z':
      return Key::Backtab;
    default:
      return std::nullopt;
  }
}

// The numbering has gaps at 16 and 22, so F6 is 17 and F11 is 23.
std::optional<Key> tildeKey(int n) {
  switch (n) {
    case 1:
    case 7:
      return Key::Home;
    case 4:
    case 8:
      return Key::End;
    case 2:
      return Key::Insert;
    case 3:
      return Key::Delete;
    case 5:
      return Key::PgUp;
    case 6:
      return Key::PgDn;
    case 11:
      return Key::F1;
    case 12:
      return Key::F2;
    case 13:
      return Key::F3;
    case 14:
      return Key::F4;
    case 15:
      return Key::F5;
    case 17:
      return Key::F6;
    case 18:
      return Key::F7;
    case 19:
      return Key::F8;
    case 20:
      return Key::F9;
    case 21:
      return Key::F10;
    case 23:
      return Key::F11;
    case 24:
      return Key::F12;
    default:
      return std::nullopt;
  }
}

// "ESC [" params final. `s` starts at ESC.
Result parseCsi(std::string_view s) {
  std::size_t i = 2;
  int params[4] = {0, 0, 0, 0};
  int count = 0;
  bool privateMarker = false;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= '0' && c <= '9') {
      if (count == 0) count = 1;
      // Parameters past the fourth share the last slot, so a long list cannot write outside the
      // array.
      int& p = params[count - 1 < 4 ? count - 1 : 3];
      // Digits stop counting once the value reaches 10000, so it never exceeds 99999 and cannot
      // overflow.
      if (p < 10000) p = p * 10 + (c - '0');
    } else if (c == ';') {
      // An empty first parameter still takes its place: in "ESC [ ; 5 C" the 5 lands in params[1]
      // and means Ctrl.
      count = (count == 0 ? 1 : count) + 1;
    } else if (c >= 0x3C && c <= 0x3F) {
      privateMarker = true;
    } else if (c >= 0x20 && c <= 0x2F) {
      // intermediate bytes
    } else if (c >= 0x40 && c <= 0x7E) {
      const Mod mods = modsFromParam(count >= 2 ? params[1] : 0);
      // Consumed whole but without a key, so that a terminal's reply does not show up as typed
      // characters.
      if (privateMarker) return {Parse::Done, i + 1, std::nullopt};
      // With i == 2 the final byte directly follows the bracket; with parameters these letters are
      // no focus report.
      if ((c == 'I' || c == 'O') && i == 2) return {Parse::Done, i + 1, std::nullopt, c == 'I'};
      if (c == '~') {
        // "ESC [ 3 ; 5 ~" has the parameters 3 and 5 and gives Delete with Ctrl, 6 bytes long.
        if (auto k = tildeKey(params[0])) return {Parse::Done, i + 1, KeyEvent::Of(*k, mods)};
        return {Parse::Done, i + 1, std::nullopt};
      }
      if (auto k = letterKey(static_cast<char>(c))) {
        // Modifiers are left out, so "ESC [ Z" and "ESC [ 1 ; 2 Z" give the same event.
        if (*k == Key::Backtab) return {Parse::Done, i + 1, KeyEvent::Of(Key::Backtab)};
        return {Parse::Done, i + 1, KeyEvent::Of(*k, mods)};
      }
      return {Parse::Done, i + 1, std::nullopt};
    } else {
      // A control byte inside the sequence: the sequence was cut off.
      return {Parse::Invalid, i, std::nullopt};
    }
    ++i;
    // Gives up on a sequence that does not end, which would otherwise keep all later input
    // waiting.
    if (i > 64) return {Parse::Invalid, i, std::nullopt};
  }
  return {Parse::NeedMore, 0, std::nullopt};
}

// "ESC O" [modifier digits] final.
Result parseSs3(std::string_view s) {
  std::size_t i = 2;
  int mod = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    mod = mod * 10 + (s[i] - '0');
    ++i;
    // Four digits pass and a fifth ends the attempt, which also keeps `mod` small.
    if (i > 6) return {Parse::Invalid, i, std::nullopt};
  }
  if (i >= s.size()) return {Parse::NeedMore, 0, std::nullopt};
  const char c = s[i];
  if (auto k = letterKey(c)) return {Parse::Done, i + 1, KeyEvent::Of(*k, modsFromParam(mod))};
  if (c == 'M') return {Parse::Done, i + 1, KeyEvent::Of(Key::Enter)};
  return {Parse::Done, i + 1, std::nullopt};
}

KeyEvent controlKey(unsigned char c) {
  switch (c) {
    case '\r':
      return KeyEvent::Of(Key::Enter);
    case '\t':
      return KeyEvent::Of(Key::Tab);
    case 0x08:
    case 0x7F:
      return KeyEvent::Of(Key::Backspace);
    case 0x1B:
      return KeyEvent::Of(Key::Escape);
    case 0x00:
      return KeyEvent::Char(' ', Mod::Ctrl);
    default:
      break;
  }
  // Ctrl with a letter arrives as 1 to 26, so 3 is Ctrl+C; 8, 9 and 13 were taken as keys of their
  // own above.
  if (c >= 1 && c <= 26) return KeyEvent::Char(static_cast<char32_t>('a' + c - 1), Mod::Ctrl);
  // Callers pass only control codes, so 0x1C to 0x1F remain: 0x1D becomes Ctrl+].
  return KeyEvent::Char(static_cast<char32_t>('\\' + (c - 0x1C)), Mod::Ctrl);
}

// Equal strings do not count, since a complete key string has nothing left to wait for.
bool isPrefix(std::string_view s, std::string_view of) {
  return s.size() < of.size() && of.substr(0, s.size()) == s;
}

}  // namespace

InputParser::InputParser(std::vector<std::pair<std::string, KeyEvent>> keys)
    : keys_(std::move(keys)) {
  // An empty string would match any input.
  std::erase_if(keys_, [](const auto& k) { return k.first.empty(); });
}

void InputParser::Feed(std::string_view bytes, Clock::time_point now, const Sink& sink,
                       const FocusSink& focus) {
  const bool waiting = !pending_.empty();
  const std::size_t before = pending_.size() + bytes.size();
  pending_ += bytes;
  Drain(false, sink, focus);
  // The clock starts when a tail first waits and restarts only if Drain consumed something. Bytes
  // that merely lengthen a waiting sequence keep the old deadline, so a slow trickle cannot put it
  // off again and again.
  if (!pending_.empty() && (!waiting || pending_.size() < before)) pendingSince_ = now;
}

void InputParser::Timeout(Clock::time_point now, const Sink& sink, const FocusSink& focus) {
  if (pending_.empty() || now < pendingSince_ + kEscapeTimeout) return;
  Drain(true, sink, focus);
}

std::optional<InputParser::Clock::time_point> InputParser::Deadline() const {
  if (pending_.empty()) return std::nullopt;
  return pendingSince_ + kEscapeTimeout;
}

// Decodes as much of pending_ as is complete; with `final` nothing is left waiting.
void InputParser::Drain(bool final, const Sink& sink, const FocusSink& focus) {
  // A view into pending_, which must stay unchanged until the erase at the end; a sink therefore
  // must not call Feed on this parser.
  std::string_view s = pending_;
  // One key at the start of `t`; Alt is added for a leading ESC by the caller.
  auto one = [&](std::string_view t) -> Result {
    // Terminfo key strings first: they may differ from the common forms.
    bool prefixOfKey = false;
    const std::pair<std::string, KeyEvent>* best = nullptr;
    for (const auto& k : keys_) {
      // The longest match wins, so a key string that begins another one does not hide it.
      if (t.starts_with(k.first) && (best == nullptr || k.first.size() > best->first.size())) {
        best = &k;
      } else if (!final && isPrefix(t, k.first)) {
        prefixOfKey = true;
      }
    }
    if (best != nullptr && !prefixOfKey) return {Parse::Done, best->first.size(), best->second};
    const auto c = static_cast<unsigned char>(t[0]);
    if (c == kEsc) {
      // A lone ESC is either the Escape key or the start of a sequence, and only the timeout can
      // tell.
      if (t.size() == 1) return {final ? Parse::Done : Parse::NeedMore, 1, controlKey(c)};
      if (t[1] == '[') {
        if (t.size() == 2 && !final) return {Parse::NeedMore, 0, std::nullopt};
        Result r = t.size() == 2 ? Result{Parse::Invalid, 0, std::nullopt} : parseCsi(t);
        if (r.state == Parse::NeedMore && final) r.state = Parse::Invalid;
        if (r.state != Parse::Invalid) return r;
        // Not a complete sequence: Alt+[ as typed.
        return {Parse::Done, 2, KeyEvent::Char('[', Mod::Alt)};
      }
      if (t[1] == 'O') {
        if (t.size() == 2) {
          if (!final) return {Parse::NeedMore, 0, std::nullopt};
          return {Parse::Done, 2, KeyEvent::Char('O', Mod::Alt)};
        }
        Result r = parseSs3(t);
        if (r.state == Parse::NeedMore && final) r.state = Parse::Invalid;
        if (r.state != Parse::Invalid) return r;
        return {Parse::Done, 2, KeyEvent::Char('O', Mod::Alt)};
      }
      return {Parse::Invalid, 0, std::nullopt};  // Alt + the key that follows
    }
    if (c < 0x20 || c == 0x7F) return {Parse::Done, 1, controlKey(c)};
    if (c < 0x80) return {Parse::Done, 1, KeyEvent::Char(c)};
    const common::Decoded d = common::DecodeUtf8(t);
    if (!d.valid) {
      // A multi-byte character that has not fully arrived yet.
      std::size_t need = (c & 0xE0) == 0xC0   ? 2
                         : (c & 0xF0) == 0xE0 ? 3
                         : (c & 0xF8) == 0xF0 ? 4
                                              : 0;
      // Bytes are worth waiting for only if the lead byte asks for more than are here and the rest
      // are continuation bytes: E2 82 waits for a third, while E2 41 gives U+FFFD for E2 and then
      // A.
      bool plausible = need > t.size();
      for (std::size_t i = 1; i < t.size() && plausible; ++i) {
        plausible = (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80;
      }
      if (plausible && !final) return {Parse::NeedMore, 0, std::nullopt};
      return {Parse::Done, 1, KeyEvent::Char(0xFFFD)};
    }
    return {Parse::Done, d.size, KeyEvent::Char(d.cp)};
  };
  while (!s.empty()) {
    Result r = one(s);
    // A lone ESC is never Invalid, so a byte follows here and the inner call has something to
    // read.
    if (r.state == Parse::Invalid && s[0] == kEsc) {
      // ESC then a key: that key with Alt.
      Result inner = one(s.substr(1));
      // Nothing is removed, the leading ESC included, so the key still gets its Alt when the rest
      // arrives.
      if (inner.state == Parse::NeedMore) break;
      // A whole sequence behind the first ESC is kept together: ESC ESC [ A gives Alt+Up and takes
      // 4 bytes.
      if (s[1] == kEsc && (inner.state != Parse::Done || inner.size <= 1)) {
        // ESC ESC: a plain Escape, then the second one starts anew.
        sink(KeyEvent::Of(Key::Escape));
        s.remove_prefix(1);
        continue;
      }
      if (inner.key) {
        KeyEvent k = *inner.key;
        k.mods = k.mods | Mod::Alt;
        sink(k);
      }
      if (inner.focus && focus) focus(*inner.focus);  // a report after an Escape: no key
      s.remove_prefix(1 + (inner.size == 0 ? 1 : inner.size));
      continue;
    }
    if (r.state == Parse::NeedMore) break;
    if (r.key) sink(*r.key);
    if (r.focus && focus) focus(*r.focus);
    // At least one byte goes in each round, so the loop ends.
    s.remove_prefix(r.size == 0 ? 1 : r.size);
  }
  // What is left of `s` is the undecoded tail; everything before it has been handled.
  pending_.erase(0, pending_.size() - s.size());
}

}  // namespace tui
