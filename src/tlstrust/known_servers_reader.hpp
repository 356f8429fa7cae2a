#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tlstrust {

// Finds the value stored for one Server address in known-servers text that is fed in pieces,
// so that the file is read in blocks and stops being read at the first match.
//
// A line ends at a line feed (the last one needs none) and may hold at most kMaxLine bytes
// before it. Each line is trimmed of Unicode white space and split at its first blank; the
// first line whose address equals the Server address byte for byte gives the value: the rest of
// the line, unchanged. Lines without a blank, and lines for other addresses, do not match.
class KnownServersReader {
 public:
  static constexpr std::size_t kMaxLine = 65535;

  enum class Status { kReading, kFound, kLineTooLong };

  explicit KnownServersReader(std::string_view address) : address_(address) {}

  // Reads the next bytes. Once the status is no longer kReading, the input is ignored.
  Status Feed(std::string_view bytes);
  // The end of the input.
  Status Finish();

  Status status() const { return status_; }
  // The stored value; empty unless the status is kFound.
  const std::string& value() const { return value_; }

 private:
  void takeLine(std::string_view line);

  std::string address_;
  std::string partial_;  // the start of a line whose line feed has not arrived yet
  Status status_ = Status::kReading;
  std::string value_;
};

}  // namespace tlstrust
