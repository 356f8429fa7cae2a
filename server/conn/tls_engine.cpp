#include "server/conn/tls_engine.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace server::conn {
namespace {

// SSL_read and SSL_write take an int.
constexpr std::size_t kMaxCall = std::size_t{1} << 30;

detail::TlsWire* wireOf(BIO* bio) {
  return static_cast<detail::TlsWire*>(BIO_get_data(bio));
}

// Hands the library the ciphertext of the current Feed; past its end, "try again".
int wireRead(BIO* bio, char* buf, int size) {
  BIO_clear_retry_flags(bio);
  detail::TlsWire* w = wireOf(bio);
  const std::size_t left = w->in.size() - w->taken;
  if (left == 0 || size <= 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  const std::size_t n = std::min(left, static_cast<std::size_t>(size));
  std::memcpy(buf, w->in.data() + w->taken, n);
  w->taken += n;
  return static_cast<int>(n);
}

int wireWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  try {
    wireOf(bio)->out.append(data, static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return -1;  // the session fails; the exception must not unwind through the library
  }
  return size;
}

long wireCtrl(BIO*, int cmd, long, void*) {
  // The library flushes after each flight; nothing else it may ask has a meaning here.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int wireCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* wireMethod() {
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls engine wire");
    BIO_meth_set_read(m, wireRead);
    BIO_meth_set_write(m, wireWrite);
    BIO_meth_set_ctrl(m, wireCtrl);
    BIO_meth_set_create(m, wireCreate);
    return m;
  }();
  return method;
}

// The engines of a thread share one BIO, pointed at the engine whose call is under way before
// each call into the library: one per session would hold 150 bytes that serve only during
// its calls.
BIO* threadWire() {
  struct Holder {
    BIO* bio = BIO_new(wireMethod());
    ~Holder() { BIO_free(bio); }  // the sessions still open hold their own references
  };
  thread_local const Holder holder;
  return holder.bio;
}

int capped(std::size_t n) {
  return static_cast<int>(std::min(n, kMaxCall));
}

}  // namespace

TlsEngine::~TlsEngine() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

bool TlsEngine::start() {
  ssl_ = SSL_new(context_);
  BIO* bio = ssl_ != nullptr ? threadWire() : nullptr;
  if (bio == nullptr || BIO_up_ref(bio) != 1) {
    error_ = ERR_peek_error();
    ERR_clear_error();
    return false;
  }
  SSL_set_bio(ssl_, bio, bio);  // one reference, for both directions
  SSL_set_accept_state(ssl_);
  return true;
}

void TlsEngine::attach() {
  BIO_set_data(SSL_get_rbio(ssl_), &wire_);
}

TlsFeed TlsEngine::fail(TlsFeed r, int ssl_error) {
  // The first error queued is the cause ("wrong version number"); the rest is its trail.
  error_ = ERR_peek_error();
  ERR_clear_error();
  ssl_error_ = ssl_error;
  phase_ = TlsPhase::kFailed;
  r.status = TlsStatus::kFailed;
  r.more = false;
  return r;
}

TlsFeed TlsEngine::Feed(std::string_view in, std::span<char> out) {
  TlsFeed r;
  if (phase_ == TlsPhase::kWaiting) {
    if (in.empty()) return r;
    if (!LooksLikeTls(in.front())) {
      not_tls_ = true;
      phase_ = TlsPhase::kFailed;
    } else if (start()) {
      phase_ = TlsPhase::kHandshake;
    } else {
      phase_ = TlsPhase::kFailed;
    }
  }
  if (phase_ == TlsPhase::kFailed) {
    r.status = not_tls_ ? TlsStatus::kNotTls : TlsStatus::kFailed;
    return r;
  }
  if (phase_ == TlsPhase::kClosed) {
    r.status = TlsStatus::kClosed;
    return r;
  }

  attach();
  wire_.in = in;
  wire_.taken = 0;
  struct Detach {  // the input is the caller's only for this call
    detail::TlsWire& w;
    ~Detach() { w.in = {}; }
  } detach{wire_};

  if (phase_ == TlsPhase::kHandshake) {
    ERR_clear_error();
    const int done = SSL_do_handshake(ssl_);
    if (done != 1) {
      r.consumed = wire_.taken;
      const int err = SSL_get_error(ssl_, done);
      if (err == SSL_ERROR_WANT_READ) return r;
      return fail(r, err);
    }
    phase_ = TlsPhase::kOpen;
  }
  // Application data may follow the client's last handshake message in the same read.
  while (r.produced < out.size()) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, out.data() + r.produced, capped(out.size() - r.produced));
    if (n > 0) {
      r.produced += static_cast<std::size_t>(n);
      continue;
    }
    const int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ) break;
    r.consumed = wire_.taken;
    if (err == SSL_ERROR_ZERO_RETURN) {
      phase_ = TlsPhase::kClosed;
      r.status = TlsStatus::kClosed;
      return r;
    }
    return fail(r, err);
  }
  r.consumed = wire_.taken;
  r.more = r.produced == out.size() && (r.consumed < in.size() || SSL_pending(ssl_) > 0);
  return r;
}

TlsStatus TlsEngine::Write(std::string_view plaintext) {
  if ((phase_ != TlsPhase::kOpen && phase_ != TlsPhase::kClosed) || close_sent_)
    return TlsStatus::kFailed;
  // Each record of at most 16 KiB adds a header, a tag and padding.
  wire_.out.reserve(wire_.out.size() + plaintext.size() + (plaintext.size() / 16384 + 1) * 64);
  attach();
  while (!plaintext.empty()) {
    ERR_clear_error();
    const int n = SSL_write(ssl_, plaintext.data(), capped(plaintext.size()));
    if (n <= 0) {
      fail({}, SSL_get_error(ssl_, n));
      return TlsStatus::kFailed;
    }
    plaintext.remove_prefix(static_cast<std::size_t>(n));
  }
  return TlsStatus::kOk;
}

void TlsEngine::Close() {
  if (close_sent_) return;
  close_sent_ = true;
  if (phase_ != TlsPhase::kOpen && phase_ != TlsPhase::kClosed) return;
  ERR_clear_error();
  attach();
  SSL_shutdown(ssl_);  // writes close_notify; the peer's answer comes through Feed
  ERR_clear_error();
}

void TlsEngine::Consume(std::size_t n) {
  wire_.sent = std::min(wire_.sent + n, wire_.out.size());
  if (wire_.sent == wire_.out.size()) {
    std::string().swap(wire_.out);
    wire_.sent = 0;
  }
}

std::string_view TlsEngine::Protocol() const {
  if (ssl_ == nullptr || phase_ == TlsPhase::kHandshake || phase_ == TlsPhase::kWaiting) return {};
  return SSL_get_version(ssl_);
}

std::string TlsEngine::ErrorText() const {
  if (not_tls_) return "tls: the client does not speak TLS";
  if (phase_ != TlsPhase::kFailed) return {};
  const char* reason = error_ != 0 ? ERR_reason_error_string(error_) : nullptr;
  if (reason != nullptr) return std::string("tls: ") + reason;
  return "tls: session failed (SSL error " + std::to_string(ssl_error_) + ")";
}

void PrepareContext(SSL_CTX* context) {
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_options(context,
                      SSL_OP_ALL | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // AES-128 first, as Go's servers do: as strong for a chat's lifetime, and its key schedule
  // and SHA-256 transcript weigh 0.3 KiB less in every idle session than AES-256's.
  SSL_CTX_set_ciphersuites(context,
                           "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:"
                           "TLS_AES_256_GCM_SHA384");
  // The two record buffers (about 17 KiB each) are what an idle session would otherwise hold.
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  // Connections live long and resume rarely; a cache would hold every session for minutes.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
}

}  // namespace server::conn
