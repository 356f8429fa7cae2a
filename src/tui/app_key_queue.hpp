#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tui/key.hpp"

namespace tui {

// Keys waiting for the event loop, in order, kept compactly: a plain character (what typing
// and pasting produce) takes its UTF-8 bytes, any other key seven bytes. The loop's input
// thread never has to wait for room, so it keeps reading the terminal and sees a Ctrl+C
// behind any number of keys, while a paste costs about its own size here.
class KeyQueue {
 public:
  void Push(const KeyEvent& key);
  bool Empty() const { return bytes_.empty(); }
  void Clear() { bytes_ = std::string(); }
  // Everything waiting, in order, leaving this queue empty.
  KeyQueue Take() {
    KeyQueue taken;
    taken.bytes_.swap(bytes_);
    return taken;
  }
  // Calls fn(key) for each key in order while it returns true.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    std::string_view rest = bytes_;
    while (!rest.empty()) {
      KeyEvent key;
      rest.remove_prefix(decode(rest, key));
      if (!fn(key)) return;
    }
  }

 private:
  // The key at the start of `bytes` (written by Push); returns the bytes it took.
  static std::size_t decode(std::string_view bytes, KeyEvent& key);
  std::string bytes_;
};

}  // namespace tui
