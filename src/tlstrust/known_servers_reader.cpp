/*
 * Cuts the fed bytes into lines and stops at the first one for the wanted address. Feed holds an
 * unfinished line in partial_ until its line feed comes; Finish must follow the last Feed, or a
 * final line without one is lost.
 */
#include "tlstrust/known_servers_reader.hpp"

#include "common/unicode_space.hpp"

namespace tlstrust {

KnownServersReader::Status KnownServersReader::Feed(std::string_view bytes) {
  while (status_ == Status::kReading && !bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      // Checked before appending, so partial_ never grows past kMaxLine.
      if (partial_.size() + bytes.size() > kMaxLine) {
        status_ = Status::kLineTooLong;
      } else {
        partial_.append(bytes);
      }
      break;
    }
    if (partial_.size() + nl > kMaxLine) {
      status_ = Status::kLineTooLong;
      break;
    }
    if (partial_.empty()) {
      takeLine(bytes.substr(0, nl));
    } else {
      partial_.append(bytes.substr(0, nl));
      takeLine(partial_);
      // Cleared only after takeLine, whose argument is a view of partial_.
      partial_.clear();
    }
    bytes.remove_prefix(nl + 1);
  }
  return status_;
}

KnownServersReader::Status KnownServersReader::Finish() {
  if (status_ == Status::kReading && !partial_.empty()) {
    takeLine(partial_);
    partial_.clear();
  }
  return status_;
}

void KnownServersReader::takeLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = common::TrimSpace(line);
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return;
  if (line.substr(0, blank) != address_) return;
  // "h:1 SHA256:x y" gives "SHA256:x y".
  value_ = std::string(line.substr(blank + 1));
  status_ = Status::kFound;
}

}  // namespace tlstrust
