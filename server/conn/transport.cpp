#include "server/conn/transport.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <utility>
#include <vector>

#include "server/config/limits.hpp"
#include "server/conn/tls_engine.hpp"

namespace server::conn {
namespace {

namespace asio = boost::asio;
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
void readWhenReady(Socket& socket, std::function<void(ReadResult)> done) {
  socket.async_wait(Socket::wait_read, [&socket, done = std::move(done)](error_code ec) mutable {
    if (ec) return done({});
    const auto buffer = threadBuffer();
    const std::size_t n = socket.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    if (wouldBlock(ec)) return readWhenReady(socket, std::move(done));
    if (ec || n == 0) return done({});
    done({ReadResult::Kind::kBytes, {buffer.data(), n}});
  });
}

// Reads and discards until the peer closes or the socket fails.
void drain(Socket& socket, std::function<void()> done) {
  socket.async_wait(Socket::wait_read, [&socket, done = std::move(done)](error_code ec) mutable {
    if (ec) return done();
    const auto buffer = threadBuffer();
    const std::size_t n = socket.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    if (!wouldBlock(ec) && (ec || n == 0)) return done();
    drain(socket, std::move(done));
  });
}

void halfCloseAndDrain(Socket& socket, std::function<void()> done) {
  error_code ec;
  socket.shutdown(Socket::shutdown_send, ec);
  drain(socket, std::move(done));
}

void writeFrames(Socket& socket, std::span<const wire::SharedFrame> frames,
                 std::function<void(bool)> done) {
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(frames.size());
  for (const auto& f : frames) buffers.push_back(asio::buffer(*f));
  asio::async_write(socket, buffers,
                    [done = std::move(done)](error_code ec, std::size_t) { done(!ec); });
}

void closeSocket(Socket& socket) {
  error_code ec;
  socket.close(ec);
}

class Plain final : public Transport {
 public:
  explicit Plain(Socket socket) : socket_(std::move(socket)) {
    error_code ec;
    socket_.non_blocking(true, ec);
  }

  IoExecutor Executor() override { return socket_.get_executor(); }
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
  Socket socket_;
};

// The plaintext of one TLS read, one buffer per thread like the ciphertext's.
std::span<char> threadPlaintext() {
  thread_local const std::unique_ptr<char[]> buffer(new char[limits::kTlsReadChunk]);
  return {buffer.get(), limits::kTlsReadChunk};
}

// The most plaintext one TLS record carries.
constexpr std::size_t kTlsRecord = 16 * 1024;

// Where small frames are gathered into one record, one per thread: a burst of short messages
// costs one record's header, tag and seal, not one each.
std::string& threadRecord() {
  thread_local std::string record = [] {
    std::string r;
    r.reserve(kTlsRecord);
    return r;
  }();
  return record;
}

// TLS over the socket by our own engine, driven by readiness waits: a read takes what the
// socket has into the thread's buffer and decrypts it into the thread's plaintext buffer;
// a write encrypts its frames a piece at a time and hands the ciphertext to the socket as it
// takes it. Between operations only the SSL object remains. Shared with its pending handlers,
// which may outlive the connection that owns it.
class TlsCore final : public std::enable_shared_from_this<TlsCore> {
 public:
  TlsCore(Socket socket, TlsContext context)
      : socket_(std::move(socket)), context_(std::move(context)), engine_(context_.get()) {
    error_code ec;
    socket_.non_blocking(true, ec);
  }

  IoExecutor Executor() { return socket_.get_executor(); }

  void Read(std::function<void(ReadResult)> done) {
    if (plain_http_ || ended_) return post([done = std::move(done)] { done({}); });
    if (held_) {
      return post([self = shared_from_this(), done = std::move(done)]() mutable {
        self->feedHeld(std::move(done));
      });
    }
    waitRead(std::move(done));
  }

  void Write(std::span<const wire::SharedFrame> frames, std::function<void(bool)> done) {
    // The refusal of a client that does not speak TLS goes out as it is.
    if (plain_http_) return writeFrames(socket_, frames, std::move(done));
    if (broken_) return post([done = std::move(done)] { done(false); });
    frames_ = frames;
    next_ = 0;
    offset_ = 0;
    write_done_ = std::move(done);
    flush();
  }

  void Teardown(std::function<void()> done) {
    const TlsPhase phase = engine_.Phase();
    if (plain_http_ || broken_ || (phase != TlsPhase::kOpen && phase != TlsPhase::kClosed))
      return halfCloseAndDrain(socket_, std::move(done));
    // close_notify, then as over plain TCP, so that neither is lost to a reset.
    engine_.Close();
    teardown_done_ = std::move(done);
    flush();
  }

  void Close() { closeSocket(socket_); }

 private:
  template <class F>
  void post(F&& f) {
    asio::post(socket_.get_executor(), std::forward<F>(f));
  }

  void waitRead(std::function<void(ReadResult)> done) {
    socket_.async_wait(Socket::wait_read, [self = shared_from_this(),
                                           done = std::move(done)](error_code ec) mutable {
      if (ec) return done({});
      const auto buffer = threadBuffer();
      const std::size_t n = self->socket_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
      if (wouldBlock(ec)) return self->waitRead(std::move(done));
      if (ec || n == 0) return done({});  // an end without close_notify is an end all the same
      self->feed({buffer.data(), n}, std::move(done));
    });
  }

  // Ciphertext that was read but not yet decrypted, for want of room for its plaintext.
  void feedHeld(std::function<void(ReadResult)> done) {
    const std::string held = std::move(held_bytes_);
    held_bytes_ = {};
    held_ = false;
    feed(held, std::move(done));
  }

  void feed(std::string_view in, std::function<void(ReadResult)> done) {
    const auto plaintext = threadPlaintext();
    const TlsFeed r = engine_.Feed(in, plaintext);
    if (r.status == TlsStatus::kNotTls) {
      plain_http_ = true;
      return done({ReadResult::Kind::kPlainHttp, {}});
    }
    if (r.status == TlsStatus::kFailed || r.status == TlsStatus::kClosed) ended_ = true;
    if (r.more) {
      held_ = true;
      held_bytes_.assign(in.substr(r.consumed));
    }
    flush();  // the handshake's flights, tickets, alerts
    if (r.status == TlsStatus::kFailed) return done({});
    if (r.produced > 0) return done({ReadResult::Kind::kBytes, {plaintext.data(), r.produced}});
    if (ended_) return done({});
    if (held_) return feedHeld(std::move(done));
    waitRead(std::move(done));
  }

  // Sends what the engine has, encrypting more of the write's frames as the socket takes it.
  void flush() {
    if (flushing_ || broken_) return;
    for (;;) {
      if (engine_.Output().empty() && !encryptMore()) return broken();
      const std::string_view out = engine_.Output();
      if (out.empty()) return drained();
      error_code ec;
      const std::size_t n = socket_.write_some(asio::buffer(out.data(), out.size()), ec);
      if (wouldBlock(ec)) {
        flushing_ = true;
        socket_.async_wait(Socket::wait_write, [self = shared_from_this()](error_code wec) {
          self->flushing_ = false;
          if (wec) return self->broken();
          self->flush();
        });
        return;
      }
      if (ec) return broken();
      engine_.Consume(n);
    }
  }

  // Encrypts the write's next pieces, up to what may wait ahead of the socket.
  bool encryptMore() {
    std::string& gathered = threadRecord();
    while (next_ < frames_.size() && engine_.Output().size() < limits::kTlsWriteAhead)
      if (engine_.Write(nextRecord(gathered)) != TlsStatus::kOk) return false;
    return true;
  }

  // The plaintext of the next record: a piece of one large frame as it is, or small frames
  // gathered.
  std::string_view nextRecord(std::string& gathered) {
    gathered.clear();
    while (next_ < frames_.size() && gathered.size() < kTlsRecord) {
      const std::string_view rest = std::string_view(*frames_[next_]).substr(offset_);
      if (gathered.empty() && rest.size() >= kTlsRecord) {
        advance(kTlsRecord);
        return rest.substr(0, kTlsRecord);
      }
      const std::size_t take = std::min(rest.size(), kTlsRecord - gathered.size());
      gathered.append(rest.substr(0, take));
      advance(take);
    }
    return gathered;
  }

  void advance(std::size_t n) {
    offset_ += n;
    if (offset_ == frames_[next_]->size()) {
      ++next_;
      offset_ = 0;
    }
  }

  void drained() {
    if (write_done_ && next_ == frames_.size()) {
      frames_ = {};
      post([done = std::exchange(write_done_, {})] { done(true); });
    }
    if (teardown_done_) halfCloseAndDrain(socket_, std::exchange(teardown_done_, {}));
  }

  void broken() {
    broken_ = true;
    frames_ = {};
    if (write_done_) post([done = std::exchange(write_done_, {})] { done(false); });
    if (teardown_done_) post(std::exchange(teardown_done_, {}));
  }

  Socket socket_;
  TlsContext context_;  // the one this session began with, whatever a reload brings
  TlsEngine engine_;
  // The write under way: its frames stay alive until write_done_ runs.
  std::span<const wire::SharedFrame> frames_;
  std::size_t next_ = 0;    // the frame to encrypt next
  std::size_t offset_ = 0;  // and how much of it is encrypted
  std::function<void(bool)> write_done_;
  std::function<void()> teardown_done_;
  std::string held_bytes_;  // see feedHeld
  bool held_ = false;       // ciphertext or plaintext waits in held_bytes_ or the engine
  bool flushing_ = false;   // waiting for the socket to take more
  bool broken_ = false;     // writing failed
  bool ended_ = false;      // nothing more will be read
  bool plain_http_ = false;
};

class Tls final : public Transport {
 public:
  Tls(Socket socket, TlsContext context)
      : core_(std::make_shared<TlsCore>(std::move(socket), std::move(context))) {}
  // Handlers of the core's own (a flush of tickets or an alert) may still be queued.
  ~Tls() override { core_->Close(); }

  IoExecutor Executor() override { return core_->Executor(); }
  void Read(std::function<void(ReadResult)> done) override { core_->Read(std::move(done)); }
  void Write(std::span<const wire::SharedFrame> frames, std::function<void(bool)> done) override {
    core_->Write(frames, std::move(done));
  }
  void Teardown(std::function<void()> done) override { core_->Teardown(std::move(done)); }
  void Close() override { core_->Close(); }

 private:
  std::shared_ptr<TlsCore> core_;
};

}  // namespace

std::unique_ptr<Transport> PlainTransport(Socket socket) {
  return std::make_unique<Plain>(std::move(socket));
}

std::unique_ptr<Transport> TlsTransport(Socket socket, TlsContext tls) {
  return std::make_unique<Tls>(std::move(socket), std::move(tls));
}

}  // namespace server::conn
