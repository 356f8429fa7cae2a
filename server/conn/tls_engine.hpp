#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace server::conn {

// What a call to the engine came to.
enum class TlsStatus {
  kOk,      // carry on
  kNotTls,  // the peer's first byte starts no TLS handshake: a plain-HTTP client on the TLS port
  kClosed,  // the peer sent close_notify: no more plaintext will come
  kFailed,  // the handshake or a record failed (ErrorText); send Output(), then close
};

// Where a session stands.
enum class TlsPhase {
  kWaiting,    // nothing received yet; no TLS state is held
  kHandshake,  // handshake under way
  kOpen,       // application data flows both ways
  kClosed,     // the peer's close_notify arrived
  kFailed,     // nothing more will come from this session (also after kNotTls)
};

struct TlsFeed {
  std::size_t consumed = 0;  // ciphertext bytes taken from the input
  std::size_t produced = 0;  // plaintext bytes written to the output
  // Plaintext is waiting that did not fit into the output: call Feed again, with the part of
  // the input not consumed (which may be empty).
  bool more = false;
  TlsStatus status = TlsStatus::kOk;
};

namespace detail {
// What the engine's BIO reads from and writes to.
struct TlsWire {
  std::string_view in;    // the ciphertext of the Feed under way
  std::size_t taken = 0;  // of it, read by the library so far
  std::string out;        // ciphertext to send; no memory once drained
  std::size_t sent = 0;   // of it, consumed by the caller
};
}  // namespace detail

// One server-side TLS session over OpenSSL, without I/O: the caller reads the socket into a
// buffer of its own (shared by every session of its thread), feeds the ciphertext in and gets
// plaintext into a second such buffer; plaintext to send goes in and ciphertext comes out of
// Output(). An idle session holds only the SSL object: its record buffers are released
// between records (SSL_MODE_RELEASE_BUFFERS) and the BIO, one for all the sessions of a
// thread, keeps nothing, where a memory BIO or Asio's stream would hold about 68 KiB each.
//
// Bytes of an incomplete record stay inside OpenSSL until the rest arrives; plaintext that
// did not fit the output waits there as well (TlsFeed::more). Not thread-safe. The context,
// prepared with PrepareContext, must outlive the engine.
class TlsEngine {
 public:
  explicit TlsEngine(SSL_CTX* context) : context_(context) {}
  ~TlsEngine();
  // The BIO points into the engine during its calls: it stays where it is made.
  TlsEngine(const TlsEngine&) = delete;
  TlsEngine& operator=(const TlsEngine&) = delete;

  // Takes ciphertext `in` and writes what plaintext it yields into `out`. The first byte
  // decides whether this is TLS at all (LooksLikeTls); the SSL object is made only then.
  // Handshake messages, alerts and tickets to send appear in Output().
  TlsFeed Feed(std::string_view in, std::span<char> out);

  // Encrypts all of `plaintext` into Output(); kFailed before the handshake is done or after
  // Close().
  TlsStatus Write(std::string_view plaintext);

  // Queues close_notify; a session still in its handshake has nothing to say and just ends.
  // Feed may go on, to see the peer's close_notify.
  void Close();

  // Ciphertext waiting to be sent, and how much of it the socket took.
  std::string_view Output() const { return std::string_view(wire_.out).substr(wire_.sent); }
  void Consume(std::size_t n);
  // Bytes the output buffer holds from the heap: 0 once drained.
  std::size_t OutputCapacity() const {
    return wire_.out.capacity() > std::string().capacity() ? wire_.out.capacity() : 0;
  }

  TlsPhase Phase() const { return phase_; }
  // The protocol agreed on ("TLSv1.3"), empty before.
  std::string_view Protocol() const;
  // Why the session failed, one line; empty when it did not.
  std::string ErrorText() const;

  // Whether a connection's first byte can start TLS: the record type of a handshake. A
  // client speaking plain HTTP sends a letter.
  static bool LooksLikeTls(char first) { return static_cast<unsigned char>(first) == 0x16; }

 private:
  bool start();
  void attach();  // points the thread's BIO at this engine's wire
  TlsFeed fail(TlsFeed r, int ssl_error);

  SSL_CTX* context_;
  SSL* ssl_ = nullptr;
  detail::TlsWire wire_;
  unsigned long error_ = 0;  // the library's first error code when it failed
  int ssl_error_ = 0;        // and what SSL_get_error said
  TlsPhase phase_ = TlsPhase::kWaiting;
  bool not_tls_ = false;
  bool close_sent_ = false;
};

// The settings every engine relies on, applied to a server context: TLS 1.2 at least, record
// buffers released between records, no renegotiation, no session cache (tickets still
// resume).
void PrepareContext(SSL_CTX* context);

}  // namespace server::conn
