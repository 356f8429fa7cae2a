// Memory of idle server TLS sessions: N sessions are made by handshakes with a client in the
// same process, exchange one small message each way, and are then kept while the clients go;
// the growth of resident memory and of the heap in use, divided by N, is what one idle session
// costs. Our engine (server/conn/tls_engine) against Asio's ssl::stream over a socket pair,
// both on the same context (record buffers released between records), each measured in a
// fresh child process.
//   tls_engine_memory_bench [--sessions N] [--tls12] [--suite TLS13-SUITE] [--only engine|asio]
// (--suite TLS_CHACHA20_POLY1305_SHA256 shows what the cipher's context weighs.)
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "server/conn/tls_context.hpp"
#include "server/conn/tls_engine.hpp"
#include "support/pki.hpp"

namespace {

namespace asio = boost::asio;
using server::conn::TlsEngine;

// The options chosen by main, copied into both child processes by fork.
struct Args {
  // How many sessions are measured; one more is made before the baseline is read, so 5000 means
  // 5001 live sessions at the end.
  int sessions = 5000;
  int version = TLS1_3_VERSION;
  std::string suite;  // the client's TLS 1.3 cipher suites; empty: OpenSSL's default
  // "engine" or "asio" restricts the run to that one; empty runs both.
  std::string only;
};

// Resident memory of the calling process. The prefix "VmRSS:" is 6 characters long, so parsing
// starts after it; strtol skips the blanks and stops at the unit. Gives 0 if the field is absent.
long rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Bytes allocated within malloc's arenas. Blocks that malloc maps separately are counted in
// another field, hblkhd, and so are not part of this figure.
std::size_t heapInUse() {
  return mallinfo2().uordblks;
}

// Ends the process with status 1. In a measuring child this is what makes the parent's waitpid
// status non-zero, so main stops too.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "tls_engine_memory_bench: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

void setUpClient(SSL_CTX* ctx, const Args& args) {
  SSL_CTX_set_max_proto_version(ctx, args.version);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (!args.suite.empty() && SSL_CTX_set_ciphersuites(ctx, args.suite.c_str()) != 1)
    die("unknown cipher suite");
}

// A client over memory BIOs, for one handshake and one message each way.
class MemoryClient {
 public:
  explicit MemoryClient(SSL_CTX* ctx) : ssl_(SSL_new(ctx)) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // The SSL takes ownership of both BIOs, so in_ and out_ are borrowed pointers and the
    // destructor frees ssl_ alone.
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
  }
  ~MemoryClient() { SSL_free(ssl_); }
  MemoryClient(const MemoryClient&) = delete;
  MemoryClient& operator=(const MemoryClient&) = delete;

  // False while the handshake still waits for bytes from the server; once it is complete, further
  // calls return true at once.
  bool Step() { return SSL_do_handshake(ssl_) == 1; }
  std::string Take() {
    std::string out(BIO_ctrl_pending(out_), '\0');
    if (!out.empty()) BIO_read(out_, out.data(), static_cast<int>(out.size()));
    return out;
  }
  void Give(std::string_view in) {
    if (!in.empty()) BIO_write(in_, in.data(), static_cast<int>(in.size()));
  }
  void Write(std::string_view text) { SSL_write(ssl_, text.data(), static_cast<int>(text.size())); }
  // Reads until the input BIO has no full record left, counting the plaintext and dropping it. The
  // last SSL_read fails by design, so the error queue is cleared for the calls that follow.
  std::size_t Read() {
    char buf[4096];
    std::size_t total = 0;
    int n = 0;
    while ((n = SSL_read(ssl_, buf, sizeof buf)) > 0) total += static_cast<std::size_t>(n);
    ERR_clear_error();
    return total;
  }

 private:
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
};

// The I/O thread's shared buffer, as the server has it: not counted per session.
char plain[65536];

// Only the engine outlives this function: the client is a local, so its memory is released before
// the caller reads the figures.
std::unique_ptr<TlsEngine> engineSession(SSL_CTX* server, SSL_CTX* client_ctx) {
  auto engine = std::make_unique<TlsEngine>(server);
  MemoryClient client(client_ctx);
  auto feed = [&](std::string_view in) {
    std::size_t got = 0;
    for (;;) {
      // Each turn offers the whole shared buffer again and overwrites the last plaintext, as only
      // the number of bytes matters here.
      const auto r = engine->Feed(in, plain);
      in.remove_prefix(r.consumed);
      got += r.produced;
      if (r.status != server::conn::TlsStatus::kOk) die(engine->ErrorText().c_str());
      if (!r.more) return got;
    }
  };
  auto drain = [&] {
    // The BIO copies the bytes, so the engine's output may be consumed right afterwards.
    client.Give(engine->Output());
    engine->Consume(engine->Output().size());
  };
  // In a plain TLS 1.3 handshake, round 0 carries the client's hello and the server's answer,
  // round 1 the client's last flight, and round 2 finds nothing left to send and the engine open,
  // so it breaks. Ten rounds are a bound against endless looping.
  for (int round = 0; round < 10; ++round) {
    const bool done = client.Step();
    const std::string flight = client.Take();
    feed(flight);
    drain();
    if (done && flight.empty() && engine->Phase() == server::conn::TlsPhase::kOpen) break;
  }
  client.Write("GET /ws HTTP/1.1\r\nHost: localhost\r\n\r\n");
  if (feed(client.Take()) == 0) die("no request");
  engine->Write("HTTP/1.1 101 Switching Protocols\r\n\r\n");
  drain();
  if (client.Read() == 0) die("no answer");
  return engine;
}

using AsioStream = asio::ssl::stream<asio::local::stream_protocol::socket>;

std::unique_ptr<AsioStream> asioSession(asio::io_context& io, asio::ssl::context& server,
                                        asio::ssl::context& client_ctx) {
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  auto session = std::make_unique<AsioStream>(std::move(a), server);
  AsioStream client(std::move(b), client_ctx);
  bool ok = true;
  // Handshake handlers get just an error code, reads and writes a byte count as well; the trailing
  // pack accepts both. One failure keeps ok false for good.
  auto check = [&ok](boost::system::error_code ec, auto...) { ok = ok && !ec; };
  session->async_handshake(asio::ssl::stream_base::server, check);
  client.async_handshake(asio::ssl::stream_base::client, check);
  io.run();
  // run() returns when no work is left and leaves the context stopped; without restart() the next
  // run() would return at once.
  io.restart();
  char request[8];
  asio::async_write(client, asio::buffer("request!", 8), check);
  // Completes when all 8 bytes of the buffer are filled, which is why both messages are exactly 8
  // characters long.
  asio::async_read(*session, asio::buffer(request), check);
  io.run();
  io.restart();
  asio::async_write(*session, asio::buffer("answer!!", 8), check);
  asio::async_read(client, asio::buffer(request), check);
  io.run();
  io.restart();
  if (!ok) die("asio handshake failed");
  return session;
}

// Mind the units: rss_kib is in KiB, heap in bytes; report converts the latter.
struct Figures {
  long rss_kib;
  std::size_t heap;
};

void report(const char* name, int n, Figures before, Figures after) {
  std::printf("  %-12s RSS +%6.1f KiB/session   heap in use +%6.1f KiB/session\n", name,
              static_cast<double>(after.rss_kib - before.rss_kib) / n,
              static_cast<double>(after.heap - before.heap) / 1024.0 / n);
  // The child ends with _Exit, which doesn't flush stdio, so a line still buffered would be lost.
  std::fflush(stdout);
}

void measureEngine(const Args& args, SSL_CTX* server) {
  const std::shared_ptr<SSL_CTX> client_ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  setUpClient(client_ctx.get(), args);
  std::vector<std::unique_ptr<TlsEngine>> sessions;
  sessions.reserve(static_cast<std::size_t>(args.sessions));
  sessions.push_back(engineSession(server, client_ctx.get()));  // library caches, once
  // Taken with the first session alive, so one-time allocations are outside the difference.
  const Figures before{rssKiB(), heapInUse()};
  for (int i = 0; i < args.sessions; ++i)
    sessions.push_back(engineSession(server, client_ctx.get()));
  report("engine", args.sessions, before, {rssKiB(), heapInUse()});
}

void measureAsio(const Args& args, SSL_CTX* server) {
  // Declared before the sessions, so it is destroyed after the sockets that use it.
  asio::io_context io(1);
  // The asio context adopts the pointer and frees it in its destructor; the extra reference keeps
  // the caller's own valid.
  SSL_CTX_up_ref(server);
  asio::ssl::context server_ctx(server);
  asio::ssl::context client_ctx(asio::ssl::context::tls_client);
  setUpClient(client_ctx.native_handle(), args);
  std::vector<std::unique_ptr<AsioStream>> sessions;
  sessions.reserve(static_cast<std::size_t>(args.sessions));
  sessions.push_back(asioSession(io, server_ctx, client_ctx));
  const Figures before{rssKiB(), heapInUse()};
  for (int i = 0; i < args.sessions; ++i)
    sessions.push_back(asioSession(io, server_ctx, client_ctx));
  report("asio stream", args.sessions, before, {rssKiB(), heapInUse()});
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sessions" && i + 1 < argc) {
      args.sessions = std::atoi(argv[++i]);
    } else if (a == "--tls12") {
      args.version = TLS1_2_VERSION;
    } else if (a == "--suite" && i + 1 < argc) {
      args.suite = argv[++i];
    } else if (a == "--only" && i + 1 < argc) {
      args.only = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: tls_engine_memory_bench [--sessions N] [--tls12] "
                   "[--suite TLS13-SUITE] [--only engine|asio]\n");
      return 2;
    }
  }
  // Each Asio session holds two sockets while it is made, one after.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  // Raises the soft limit to the hard one, which needs no privilege; the children inherit it.
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  const auto key = testsupport::Key::GenerateEc();
  const auto cert = testsupport::IssueSelfSigned(key, {.common_name = "localhost"});
  // Built before the fork, so both children measure against the same certificate and settings.
  const auto context = server::conn::TlsContext::FromPem(cert.Pem(), key.Pem());
  if (!context) die(context.error().Message().c_str());

  std::printf("%d idle sessions after %s handshakes%s%s, one message each way\n", args.sessions,
              args.version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2",
              args.suite.empty() ? "" : " with ", args.suite.c_str());
  // Must come before fork, or the child would inherit the buffered heading and print it again.
  std::fflush(stdout);
  for (const std::string which : {"engine", "asio"}) {
    if (!args.only.empty() && args.only != which) continue;
    const pid_t child = fork();
    if (child == 0) {
      if (which == "engine")
        measureEngine(args, context->get());
      else
        measureAsio(args, context->get());
      std::_Exit(0);
    }
    int status = 0;
    // Waiting here keeps the two measurements from overlapping.
    waitpid(child, &status, 0);
    if (status != 0) return 1;
  }
  return 0;
}
