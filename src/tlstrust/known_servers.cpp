/*
 * Looks up a server's fingerprint in a text file and decides from it whether to accept the server.
 * checkKnown calls lookup, which feeds the file in blocks to a KnownServersReader, and then
 * accepts, refuses or appends a new line. The file is opened for writing only when the address is
 * unknown, so a matching or changed server leaves it untouched.
 */
#include "tlstrust/known_servers.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "tlstrust/config_dir.hpp"
#include "tlstrust/known_servers_reader.hpp"

namespace tlstrust {
namespace {

common::Error fsError(std::string_view op, std::string_view path, int err) {
  return common::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Closes the file on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// True when the file is empty or its last byte is a line feed.
bool endsWithLineFeed(int fd) {
  struct stat st {};
  // A failed fstat counts as a complete line, as does a new file, which thus gets no blank first
  // line.
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return true;
  char last = '\n';
  return ::pread(fd, &last, 1, st.st_size - 1) != 1 || last == '\n';
}

}  // namespace

common::Result<std::string> lookup(std::string_view address, const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing file reads like a file without a match, so a first connection can go on to create
    // it.
    if (errno == ENOENT) return std::string();
    return std::unexpected(fsError("open", path, errno));
  }
  KnownServersReader reader(address);
  std::array<char, 16384> buf{};
  // Ends at the first match or at an overlong line, and reads no further blocks.
  while (reader.status() == KnownServersReader::Status::kReading) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fsError("read", path, errno));
    }
    if (n == 0) {
      reader.Finish();
      break;
    }
    reader.Feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  if (reader.status() == KnownServersReader::Status::kLineTooLong) {
    return common::Fail(fmt::format("read {}: line too long (more than {} bytes)", path,
                                    KnownServersReader::kMaxLine));
  }
  return reader.value();
}

std::optional<common::Error> checkKnown(std::string_view address, std::string_view fingerprint,
                                        const std::string& path, std::string& notices,
                                        std::string_view warning) {
  auto stored = lookup(address, path);
  if (!stored) return stored.error();
  // The whole rest of the line is compared, so a remark after the fingerprint makes it a mismatch.
  if (*stored == fingerprint) return std::nullopt;
  if (!stored->empty()) {
    const std::string shown = tilde(path);
    return common::Error(fmt::format(
        "the identity of server {} has changed\n  expected {}\n  got      {}\nSomeone may be "
        "intercepting the connection, or the server's certificate was regenerated.\nIf you "
        "trust the change, delete the line for {} in {} and connect again",
        address, *stored, fingerprint, address, shown));
  }

  // Read access too, to look at the last byte: a hand-edited file may lack its final line feed.
  const Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fsError("open", path, errno);
  std::string record = fmt::format("{} {}\n", address, fingerprint);
  // If the file ends in "a X" without a line feed, the record becomes "\nb Y\n" and so starts its
  // own line.
  if (!endsWithLineFeed(fd.get())) record.insert(0, 1, '\n');
  // One write, so that lines of processes appending at the same time never interleave.
  ssize_t written = 0;
  do {
    written = ::write(fd.get(), record.data(), record.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) return fsError("write", path, errno);
  // A short write sets no errno, so it is reported as a full disk.
  if (static_cast<std::size_t>(written) != record.size()) return fsError("write", path, ENOSPC);

  // Added only once the record is written, because the text says it is saved.
  notices += fmt::format("* trusting new server {} (fingerprint {}), saved in {}\n", address,
                         fingerprint, tilde(path));
  notices += warning;
  return std::nullopt;
}

}  // namespace tlstrust
