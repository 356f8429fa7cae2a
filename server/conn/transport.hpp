#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "server/conn/tls_context.hpp"
#include "server/wire/shared_frame.hpp"

namespace server::conn {

// How a read ended.
struct ReadResult {
  enum class Kind {
    kBytes,      // `bytes` arrived; valid only during the call
    kEnded,      // the peer closed, or the socket failed
    kPlainHttp,  // a client speaking plain HTTP to the TLS port (nothing was read)
  } kind = Kind::kEnded;
  std::string_view bytes;
};

// Sockets and timers run on the I/O thread's io_context: its executor is one pointer where a
// type-erased one takes four, in every session's socket and timers and in every wait.
using IoExecutor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, IoExecutor>;

// The bytes of one connection, below the WebSocket: a plain TCP socket or TLS over one. One
// read and one write at a time; each handler runs once, also after Close().
class Transport {
 public:
  virtual ~Transport() = default;

  virtual IoExecutor Executor() = 0;
  virtual void Read(std::function<void(ReadResult)> done) = 0;
  // Writes the frames, in order; `frames` stays alive until `done` runs.
  virtual void Write(std::span<const wire::SharedFrame> frames, std::function<void(bool)> done) = 0;
  // The orderly end after the last write: TLS close_notify, or a half-close and draining for
  // plain TCP, so that the last frame is not lost to a reset. `done` runs when the socket may
  // be closed.
  virtual void Teardown(std::function<void()> done) = 0;
  virtual void Close() = 0;
};

std::unique_ptr<Transport> PlainTransport(Socket socket);
// TLS through TlsEngine: an idle session holds its SSL object and no buffer; ciphertext to
// send is made only as fast as the socket takes it.
std::unique_ptr<Transport> TlsTransport(Socket socket, TlsContext tls);

}  // namespace server::conn
