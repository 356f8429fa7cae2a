// clang-format off
// The minimal Boost.Beast WebSocket client that pipe_bench runs beside murmurino, kept as it was
// handed to the project so that the two figures stay comparable from run to run.
// Minimal Boost.Beast WebSocket sink and client for loopback benchmarks.
//   sink:   beast_ws_client sink PORT LOGFILE [tls]
//   client: beast_ws_client client PORT line|batch [tls]   < file
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
namespace beast = boost::beast; namespace websocket = beast::websocket;
namespace net = boost::asio; namespace ssl = net::ssl; using tcp = net::ip::tcp;
static const size_t MAX = 65536;

// Used by the sink alone. It is read from the sixth argv entry, so a plain echoing sink still
// needs some word other than "tls" in the fifth.
static bool g_echo = false;
// Reads until an error, and a normal close by the peer counts as one: its text becomes the "end"
// field of the log line.
template <class WS> void sink_session(WS& ws, FILE* log, const char* kind) {
  auto t0 = std::chrono::steady_clock::now();
  size_t msgs = 0, bytes = 0; beast::flat_buffer buf;
  beast::error_code ec;
  for (;;) {
    ws.read(buf, ec);
    if (ec) break;
    msgs++; bytes += buf.size();
    // The reply keeps the text or binary type of the message and must go out before consume
    // empties the buffer.
    if (g_echo) { ws.text(ws.got_text()); ws.write(buf.data()); }
    buf.consume(buf.size());
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  fprintf(log, "{\"sink\":\"beast-%s\",\"msgs\":%zu,\"bytes\":%zu,\"conn_ms\":%.1f,\"end\":\"%s\"}\n", kind, msgs, bytes, ms, ec.message().c_str());
  // The alarm ends the process without flushing stdio, so each record is pushed out at once.
  fflush(log);
}

#include <algorithm>
#include <vector>
// Keeps one message in flight, so the peer must echo or the read blocks. n must be at least 1;
// with 20000 samples the percentiles are the sorted entries 10000, 18000 and 19800.
template <class WS> void client_ping(WS& ws, int n) {
  ws.text(true); std::string msg(79, 'p'); beast::flat_buffer b; std::vector<double> us;
  for (int i = 0; i < n; i++) { auto t = std::chrono::steady_clock::now(); ws.write(net::buffer(msg)); ws.read(b); b.consume(b.size());
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count()); }
  std::sort(us.begin(), us.end());
  fprintf(stderr, "rtt_us p50=%.1f p90=%.1f p99=%.1f max=%.1f n=%d\n", us[n/2], us[n*9/10], us[n*99/100], us.back(), n);
}
template <class WS> size_t client_send(WS& ws, bool line_mode) {
  ws.text(true);
  static char in[1 << 16]; std::string carry, batch; size_t sent = 0; size_t n;
  auto on_line = [&](const char* p, size_t len) {
    if (line_mode) { ws.write(net::buffer(p, len)); sent++; return; }
    // Size the batch would reach, counting the joining line feed. With 79-character lines, 819
    // make 65,519 bytes; one more would make 65,599, over MAX, so the batch goes out first. A
    // single line longer than MAX is still sent whole.
    size_t add = batch.empty() ? len : batch.size() + 1 + len;
    if (add > MAX && !batch.empty()) { ws.write(net::buffer(batch)); sent++; batch.clear(); }
    if (!batch.empty()) batch.push_back('\n');
    batch.append(p, len);
  };
  while ((n = fread(in, 1, sizeof in, stdin)) > 0) {
    const char* p = in; const char* end = in + n;
    while (p < end) {
      const char* nl = (const char*)memchr(p, '\n', end - p);
      // A line cut by the end of the block waits in carry until a later block brings its line
      // feed.
      if (!nl) { carry.append(p, end - p); break; }
      if (!carry.empty()) { carry.append(p, nl - p); on_line(carry.data(), carry.size()); carry.clear(); }
      else on_line(p, nl - p);
      p = nl + 1;
    }
  }
  // Input may end without a line feed; this last line must pass through on_line before the final
  // batch is sent.
  if (!carry.empty()) on_line(carry.data(), carry.size());
  if (!batch.empty()) { ws.write(net::buffer(batch)); sent++; }
  return sent;
}

int main(int argc, char** argv) {
  if (argc < 4) { fprintf(stderr, "usage\n"); return 2; }
  std::string role = argv[1]; unsigned short port = (unsigned short)atoi(argv[2]);
  bool tls = argc > 4 && std::string(argv[4]) == "tls";
  g_echo = argc > 5 && std::string(argv[5]) == "echo";
  net::io_context ioc;
  ssl::context ctx(role == "sink" ? ssl::context::tls_server : ssl::context::tls_client);
  if (role == "sink") {
    alarm(3600);  // bounded: the sink exits by itself after one hour
    FILE* log = fopen(argv[3], "a");
    if (tls) { ctx.use_certificate_chain_file(getenv("BENCH_CERT")); ctx.use_private_key_file(getenv("BENCH_KEY"), ssl::context::pem); }
    tcp::acceptor acc(ioc, {net::ip::make_address("127.0.0.1"), port});
    fprintf(stderr, "beast sink on 127.0.0.1:%u%s\n", port, tls ? " tls" : "");
    for (;;) {
      // The next client is accepted only after the current session ends.
      tcp::socket s(ioc); acc.accept(s);
      try {
        if (tls) {
          websocket::stream<ssl::stream<tcp::socket>> ws(std::move(s), ctx);
          ws.next_layer().handshake(ssl::stream_base::server); ws.accept(); ws.read_message_max(1 << 24);
          sink_session(ws, log, "tls");
        } else {
          websocket::stream<tcp::socket> ws(std::move(s));
          ws.accept(); ws.read_message_max(1 << 24);
          sink_session(ws, log, "plain");
        }
      } catch (std::exception& e) { fprintf(stderr, "session: %s\n", e.what()); }
    }
  }
  // Any word other than "line" or "ping" selects batching.
  bool line_mode = std::string(argv[3]) == "line";
  tcp::resolver res(ioc); auto eps = res.resolve("127.0.0.1", std::to_string(port));
  size_t sent;
  if (tls) {
    ctx.set_verify_mode(ssl::verify_none);
    websocket::stream<ssl::stream<tcp::socket>> ws(ioc, ctx);
    net::connect(beast::get_lowest_layer(ws), eps);
    ws.next_layer().handshake(ssl::stream_base::client);
    ws.handshake("127.0.0.1", "/beast");
    if (std::string(argv[3]) == "ping") { client_ping(ws, 20000); sent = 20000; } else
    sent = client_send(ws, line_mode);
    // Beast's close sends a close frame and reads until the peer's arrives, so the sink has read
    // all earlier messages by then.
    ws.close(websocket::close_code::normal);
    beast::flat_buffer b; beast::error_code ec; ws.read(b, ec);  // wait for close reply
  } else {
    websocket::stream<tcp::socket> ws(ioc);
    net::connect(ws.next_layer(), eps);
    ws.handshake("127.0.0.1", "/beast");
    if (std::string(argv[3]) == "ping") { client_ping(ws, 20000); sent = 20000; } else
    sent = client_send(ws, line_mode);
    ws.close(websocket::close_code::normal);
    beast::flat_buffer b; beast::error_code ec; ws.read(b, ec);
  }
  fprintf(stderr, "sent=%zu\n", sent);
}
// clang-format on
