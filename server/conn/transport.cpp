#include "server/conn/transport.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "server/config/limits.hpp"

namespace server::conn {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// One buffer for the plain reads of every connection of this thread: a read waits until the
// socket is readable and then takes what is there at once, so an idle connection holds none.
std::span<char> threadBuffer() {
  thread_local const std::unique_ptr<char[]> buffer(new char[limits::kReadChunk]);
  return {buffer.get(), limits::kReadChunk};
}

bool wouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// The socket's handlers capture it by reference: a transport outlives its pending handlers,
// which hold the connection that owns it.
void readWhenReady(tcp::socket& socket, std::function<void(ReadResult)> done) {
  socket.async_wait(
      tcp::socket::wait_read, [&socket, done = std::move(done)](error_code ec) mutable {
        if (ec) return done({});
        const auto buffer = threadBuffer();
        const std::size_t n = socket.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
        if (wouldBlock(ec)) return readWhenReady(socket, std::move(done));
        if (ec || n == 0) return done({});
        done({ReadResult::Kind::kBytes, {buffer.data(), n}});
      });
}

// Reads and discards until the peer closes or the socket fails.
void drain(tcp::socket& socket, std::function<void()> done) {
  socket.async_wait(
      tcp::socket::wait_read, [&socket, done = std::move(done)](error_code ec) mutable {
        if (ec) return done();
        const auto buffer = threadBuffer();
        const std::size_t n = socket.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
        if (!wouldBlock(ec) && (ec || n == 0)) return done();
        drain(socket, std::move(done));
      });
}

void halfCloseAndDrain(tcp::socket& socket, std::function<void()> done) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  drain(socket, std::move(done));
}

void writeFrames(tcp::socket& socket, std::span<const wire::SharedFrame> frames,
                 std::function<void(bool)> done) {
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(frames.size());
  for (const auto& f : frames) buffers.push_back(asio::buffer(*f));
  asio::async_write(socket, buffers,
                    [done = std::move(done)](error_code ec, std::size_t) { done(!ec); });
}

void closeSocket(tcp::socket& socket) {
  error_code ec;
  socket.close(ec);
}

class Plain final : public Transport {
 public:
  explicit Plain(tcp::socket socket) : socket_(std::move(socket)) {
    error_code ec;
    socket_.non_blocking(true, ec);
  }

  asio::any_io_executor Executor() override { return socket_.get_executor(); }
  void Read(std::function<void(ReadResult)> done) override {
    readWhenReady(socket_, std::move(done));
  }
  void Write(std::span<const wire::SharedFrame> frames, std::function<void(bool)> done) override {
    writeFrames(socket_, frames, std::move(done));
  }
  void Teardown(std::function<void()> done) override {
    halfCloseAndDrain(socket_, std::move(done));
  }
  void Close() override { closeSocket(socket_); }

 private:
  tcp::socket socket_;
};

class Tls final : public Transport {
 public:
  Tls(tcp::socket s, std::shared_ptr<ssl::context> context)
      : context_(std::move(context)), stream_(std::move(s), *context_) {
    error_code ec;
    socket().non_blocking(true, ec);
  }

  asio::any_io_executor Executor() override { return socket().get_executor(); }

  void Read(std::function<void(ReadResult)> done) override {
    switch (mode_) {
      case Mode::kFirstByte:
        return peek(std::move(done));
      case Mode::kTls:
        return readRecord(std::move(done));
      case Mode::kPlainHttp:
        return done({});
    }
  }

  void Write(std::span<const wire::SharedFrame> frames, std::function<void(bool)> done) override {
    if (mode_ != Mode::kTls) return writeFrames(socket(), frames, std::move(done));
    // One TLS record for many small frames, not one each.
    for (const auto& f : frames) coalesced_ += *f;
    asio::async_write(stream_, asio::buffer(coalesced_),
                      [this, done = std::move(done)](error_code ec, std::size_t) {
                        if (coalesced_.capacity() > limits::kKeptWriteBuffer)
                          std::string().swap(coalesced_);
                        else
                          coalesced_.clear();
                        done(!ec);
                      });
  }

  void Teardown(std::function<void()> done) override {
    if (mode_ != Mode::kTls) return halfCloseAndDrain(socket(), std::move(done));
    stream_.async_shutdown([done = std::move(done)](error_code) { done(); });
  }

  void Close() override { closeSocket(socket()); }

 private:
  enum class Mode {
    kFirstByte,  // nothing read yet
    kTls,        // after the handshake
    kPlainHttp,  // the client does not speak TLS: answered below it
  };

  tcp::socket& socket() { return stream_.next_layer(); }

  // A client that speaks plain HTTP to the TLS port gets a readable answer instead of a
  // failed handshake, so it can tell the user to use TLS.
  void peek(std::function<void(ReadResult)> done) {
    socket().async_wait(
        tcp::socket::wait_read, [this, done = std::move(done)](error_code ec) mutable {
          if (ec) return done({});
          unsigned char first = 0;
          const std::size_t n =
              socket().receive(asio::buffer(&first, 1), tcp::socket::message_peek, ec);
          if (wouldBlock(ec)) return peek(std::move(done));
          if (ec || n == 0) return done({});
          if (first != 0x16) {  // not a TLS handshake record
            mode_ = Mode::kPlainHttp;
            return done({ReadResult::Kind::kPlainHttp, {}});
          }
          stream_.async_handshake(ssl::stream_base::server,
                                  [this, done = std::move(done)](error_code hec) mutable {
                                    if (hec) return done({});
                                    mode_ = Mode::kTls;
                                    readRecord(std::move(done));
                                  });
        });
  }

  void readRecord(std::function<void(ReadResult)> done) {
    if (!buffer_) buffer_.reset(new char[limits::kTlsReadChunk]);
    stream_.async_read_some(asio::buffer(buffer_.get(), limits::kTlsReadChunk),
                            [this, done = std::move(done)](error_code ec, std::size_t n) {
                              if (ec) return done({});
                              done({ReadResult::Kind::kBytes, {buffer_.get(), n}});
                            });
  }

  std::shared_ptr<ssl::context> context_;
  ssl::stream<tcp::socket> stream_;
  Mode mode_ = Mode::kFirstByte;
  std::unique_ptr<char[]> buffer_;  // what one read decrypts
  std::string coalesced_;           // the write in flight, in one piece
};

}  // namespace

std::unique_ptr<Transport> PlainTransport(tcp::socket socket) {
  return std::make_unique<Plain>(std::move(socket));
}

std::unique_ptr<Transport> TlsTransport(tcp::socket socket, std::shared_ptr<ssl::context> tls) {
  return std::make_unique<Tls>(std::move(socket), std::move(tls));
}

}  // namespace server::conn
