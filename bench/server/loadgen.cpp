// Load generator for murmurino-server: opens many WebSocket connections (plain, or TLS without
// verification), each from its own loopback source address (127.B.x.y) so that ports never run
// out, keeps them open and measures the server from outside. One thread, its own io_context;
// the upgrade and the frames are written by hand. See README.md here for each figure.
//   loadgen --port P [--tls] [--server-pid PID] [--conns N] [--rooms R] [--scenario NAME] ...
// Scenarios (after all connections are open and the server is quiet):
//   idle       server RSS growth per connection, then --hold seconds open
//   rooms      one message per second in each room for --seconds; delivery latency p50/p99
//   flood      --senders members of one room send --size byte messages as fast as they can
//   big        one --big byte message to everyone; peak server RSS while it goes out
//   joinstorm  idle, but waits until notices stop arriving: notices and time to the last one
//   handshakes TLS handshakes per second: connect, handshake, close; nothing upgraded
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Drives many WebSocket connections from one thread through asio callbacks and prints what the
// server did with them. main fills the options and a Run, the state that all clients share without
// locks, and calls Run::OpenMore. Each client then goes through connect, optional TLS handshake
// and upgrade, and reports to Run::Opened, which starts further ones until the planned number has
// succeeded or failed. After that afterOpening prints the opening figures, waits for quiet and
// hands over to the chosen scenario. A scenario installs on_message and timers, returns at once,
// and ends the program later by stopping the io_context.
struct Options {
  std::string host = "127.0.0.1";
  unsigned port = 7347;
  bool tls = false;
  int server_pid = 0;  // 0: no memory figures
  int conns = 1000;
  int rooms = 1;              // member i sits in room i % rooms
  std::string alias = "u%d";  // %d: the connection's number
  std::string room = "r%d";   // %d: the room's number
  bool quiet = false;         // join as pipe clients: no join/leave notices
  int concurrency = 200;      // connections being opened at once
  std::string scenario = "idle";
  double seconds = 10;        // how long rooms and flood run
  int senders = 10;           // flood
  std::size_t size = 64;      // flood: bytes per message
  long long window = 100;     // flood: messages a sender may be ahead of the probe
  std::size_t big = 1 << 20;  // big: bytes of the one message (the server's default limit)
  double hold = 0;            // idle: seconds to stay connected after measuring
  int source_octet = 0;       // connections come from 127.B.x.y
  double settle_max = 60;     // longest wait for the server to go quiet after opening
};

double since(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration<double>(t - t0).count();
}

// Replaces each %d and copies everything else, a lone % included: "r%d" with 7 gives "r7". A
// pattern without %d gives the same name to all.
std::string expand(const std::string& pattern, int n) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 'd') {
      out += std::to_string(n);
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// Resident memory of a process in KiB, from /proc; -1 when it cannot be read.
long rssKiB(int pid) {
  // Callers pass 0 when no --server-pid was given and take -1 as "no memory figures".
  if (pid <= 0) return -1;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// CPU time (user and system) a process has used, in seconds; -1 when it cannot be read.
// Beside wall-clock rates, which a busy machine bends, the server's CPU per operation.
double cpuSeconds(int pid) {
  if (pid <= 0) return -1;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field is the program's name in parentheses and may itself contain spaces or
  // parentheses, so counting fields is only reliable after the last ')'.
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  // Skipping ") " makes the first word read field 3 of the line, which is why the loop counts from
  // 3.
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);  // utime, stime
  // Ticks to seconds: 250 ticks at 100 per second are 2.5 s. The figure is no finer than one tick.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One client frame: text, masked with a zero key (the server unmasks all the same).
void appendFrame(std::string& out, int opcode, std::string_view payload) {
  // 0x80 marks the final fragment, so each frame is a whole message: text (0x1) starts with 0x81.
  out += static_cast<char>(0x80 | opcode);
  const std::size_t n = payload.size();
  // Lengths up to 125 fit in the second byte; 126 announces two more length bytes and 127 eight,
  // high byte first. A payload of 300 bytes gives 0xFE 0x01 0x2C. The 0x80 in that byte says that
  // a mask follows.
  if (n < 126) {
    out += static_cast<char>(0x80 | n);
  } else if (n <= 0xffff) {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
  out.append(4, '\0');
  out += payload;
}

// The server's frames, never masked. Of a message only the first kKeep bytes are kept.
class FrameParser {
 public:
  // Enough for the sender and the mark at the start of a message, which is what the handlers look
  // at. The full size is counted separately, so a large message is not stored once per client.
  static constexpr std::size_t kKeep = 64;
  // Receives the parser's results during Feed. The views point into buffers that the next frame
  // overwrites, so a handler must copy what it wants to keep.
  struct Sink {
    virtual void OnText(std::string_view head, std::size_t size) = 0;
    virtual void OnPing(std::string_view payload) = 0;
    virtual void OnClose() = 0;

   protected:
    // Protected and not virtual: a sink cannot be deleted through this type.
    ~Sink() = default;
  };

  // False when the bytes are no WebSocket stream.
  bool Feed(const char* p, std::size_t n, Sink& sink) {
    // Works on any split of the stream: header bytes are taken singly until need_ is reached,
    // payload in chunks, and the state survives between calls. One call may finish several frames.
    while (n > 0) {
      if (header_ < need_) {
        hdr_[header_++] = static_cast<unsigned char>(*p++);
        --n;
        // The second byte tells how long the header is: 2 bytes, 4 with a 16-bit length or 10 with
        // a 64-bit one.
        if (header_ == 2) {
          if ((hdr_[1] & 0x80) != 0) return false;
          const int len7 = hdr_[1] & 0x7f;
          need_ = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
        }
        // Tested after need_ may have grown, so an extended header goes round the loop for its
        // remaining bytes.
        if (header_ == need_ && !startFrame(sink)) return false;
        continue;
      }
      // Stops at the end of this frame, since the bytes after it belong to the next header.
      const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(left_, n));
      if (control()) {
        control_.append(p, m);
      } else {
        size_ += m;
        if (head_.size() < kKeep) head_.append(p, std::min(m, kKeep - head_.size()));
      }
      p += m;
      n -= m;
      left_ -= m;
      if (left_ == 0) endFrame(sink);
    }
    return true;
  }

 private:
  bool control() const { return (opcode_ & 0x8) != 0; }

  bool startFrame(Sink& sink) {
    opcode_ = hdr_[0] & 0x0f;
    fin_ = (hdr_[0] & 0x80) != 0;
    left_ = hdr_[1] & 0x7f;
    // Extended lengths arrive high byte first: 0x01 0x2C is 300.
    if (need_ == 4) left_ = (std::uint64_t{hdr_[2]} << 8) | hdr_[3];
    if (need_ == 10) {
      left_ = 0;
      for (int i = 2; i < 10; ++i) left_ = (left_ << 8) | hdr_[i];
    }
    // A ping may come between two fragments of a message. It has its own buffer and leaves head_
    // and size_ alone, and a continuation (opcode 0) adds to them instead of starting over.
    if (control()) {
      control_.clear();
    } else if (opcode_ != 0) {
      head_.clear();
      size_ = 0;
    }
    // Without payload there are no further bytes to make Feed end the frame, so it ends here.
    if (left_ == 0) endFrame(sink);
    return true;
  }

  // Readies the parser for the next header, then reports. A fragmented message is reported once,
  // at its final fragment, with the size of all fragments together.
  void endFrame(Sink& sink) {
    header_ = 0;
    need_ = 2;
    if (opcode_ == 0x9) sink.OnPing(control_);
    if (opcode_ == 0x8) sink.OnClose();
    if (!control() && fin_) sink.OnText(head_, size_);
  }

  // Two fixed bytes and up to eight of length; there is no room for a mask because Feed refuses
  // masked frames.
  unsigned char hdr_[10] = {};
  std::size_t header_ = 0;
  std::size_t need_ = 2;
  std::uint64_t left_ = 0;
  int opcode_ = 0;
  bool fin_ = true;
  std::string head_;
  std::size_t size_ = 0;
  std::string control_;
};

class Client;

// Everything the run counts, and what the scenario wants to hear of.
struct Run {
  Options opt;
  // The hint 1 tells asio that a single thread runs this context.
  asio::io_context io{1};
  std::optional<ssl::context> tls;
  tcp::endpoint server;
  // Declared after io and tls and therefore destroyed before them; the clients' sockets and TLS
  // streams depend on both.
  std::vector<std::unique_ptr<Client>> clients;

  // Opening.
  Clock::time_point t0;
  double cpu0 = -1;  // the server's CPU time at the start
  Clock::time_point last_upgrade;
  // Index of the next client to create. Between callbacks next equals in_flight + upgraded +
  // failed.
  int next = 0;
  int in_flight = 0;
  // In the handshakes scenario this counts finished handshakes, as opened() is shared.
  int upgraded = 0;
  int handshaken = 0;
  int failed = 0;
  std::string first_error;
  std::vector<double> connect_ms;  // from the start of each connection to TCP connected
  std::vector<double> open_ms;     // and to its upgrade (or TLS handshake)
  // Runs once, when no connection is left to open; Opened empties it as it posts it.
  std::function<void()> all_open;

  // What arrived.
  long long welcomes = 0;
  long long notices = 0;  // join and leave lines, coalesced or not
  long long messages = 0;
  long long closed_by_server = 0;
  Clock::time_point last_frame;
  Clock::time_point last_notice;
  // Set by a scenario; while it is empty, messages are merely counted.
  std::function<void(Client&, std::string_view head, std::size_t size)> on_message;
  std::function<void(Client&)> on_drained;  // a client's writes are all done

  void OpenMore();
  void Opened(bool ok, const std::string& why);
};

// The part of a connection that does not depend on the transport: its names, its source address,
// the upgrade request and the sorting of what arrives. ClientOn adds the stream.
class Client : public FrameParser::Sink {
 public:
  // Rooms are dealt out in turn: with 3 rooms, connection 7 sits in room 1.
  Client(Run& run, int index)
      : run_(run),
        index_(index),
        room_(index % run.opt.rooms),
        alias_(expand(run.opt.alias, index)) {}
  virtual ~Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  virtual void Start() = 0;
  // Queues bytes for the server.
  virtual void Send(std::string_view bytes) = 0;
  virtual void Shut() = 0;

  int Index() const { return index_; }
  int Room() const { return room_; }
  const std::string& Alias() const { return alias_; }
  bool Open() const { return open_; }

  void OnText(std::string_view head, std::size_t size) override {
    const auto now = Clock::now();
    // whenQuiet watches this time. Pings do not touch it, so a server's keep-alive does not put
    // off the quiet.
    run_.last_frame = now;
    // Notices carry no ": ", which separates a sender from a message.
    if (head.find(": ") == std::string_view::npos) {
      if (head.rfind("you joined as ", 0) == 0) {
        ++run_.welcomes;
      } else {
        ++run_.notices;
        run_.last_notice = now;
      }
      return;
    }
    ++run_.messages;
    if (run_.on_message) run_.on_message(*this, head, size);
  }
  // A pong must carry the ping's payload back. It goes through Send, so it queues behind a write
  // in progress.
  void OnPing(std::string_view payload) override {
    std::string pong;
    appendFrame(pong, 0xA, payload);
    Send(pong);
  }

 protected:
  // The names go into the target as they stand, so the patterns must consist of characters a URL
  // query allows.
  std::string Request() const {
    std::string target = "/ws?room=" + expand(run_.opt.room, room_) + "&alias=" + alias_;
    if (run_.opt.quiet) target += "&mode=pipe";
    return "GET " + target + " HTTP/1.1\r\nHost: " + run_.opt.host + ":" +
           std::to_string(run_.opt.port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: bG9hZGdlbiBrZXkgMDAwMA==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  }

  // 250 addresses per value of x: index 0 gives 127.B.1.1, 250 gives 127.B.2.1 and 1234 gives
  // 127.B.5.235. x fits its byte for the first 63,750 connections.
  asio::ip::address_v4 Source() const {
    const int x = 1 + index_ / 250;
    const int y = 1 + index_ % 250;
    return asio::ip::make_address_v4((127u << 24) |
                                     (static_cast<unsigned>(run_.opt.source_octet) << 16) |
                                     (static_cast<unsigned>(x) << 8) | static_cast<unsigned>(y));
  }

  Run& run_;
  int index_;
  int room_;
  std::string alias_;
  // True from the server's 101 until the connection is lost; the scenarios choose senders and
  // members by it.
  bool open_ = false;
};

// The two overloads give the TCP socket under either stream type, so that opening, binding and
// closing are written once in ClientOn.
tcp::socket& lowest(tcp::socket& s) {
  return s;
}
tcp::socket& lowest(ssl::stream<tcp::socket>& s) {
  return s.next_layer();
}

// One connection over plain TCP or TLS, as a chain of callbacks in which each step starts the
// next. The callbacks hold a bare this: Run keeps its clients until it is destroyed itself, and
// none is removed while the io_context runs.
template <class Stream>
class ClientOn final : public Client {
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

 public:
  // The stream's arguments differ: the io_context for TCP, and the TLS context as well for TLS.
  template <class... A>
  ClientOn(Run& run, int index, A&&... stream_args)
      : Client(run, index), stream_(std::forward<A>(stream_args)...) {}

  void Start() override {
    tcp::socket& s = lowest(stream_);
    error_code ec;
    started_ = Clock::now();
    // Opened by hand, because the option below must be set between opening and binding.
    s.open(tcp::v4(), ec);
    // The port is chosen at connect, by the whole address pair: bind would look for one
    // free on every address, which slows down as connections pile up.
    const int one = 1;
    if (!ec) ::setsockopt(s.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    // Port 0 fixes just the source address.
    if (!ec) s.bind(tcp::endpoint(Source(), 0), ec);
    if (ec) return failOpen("bind " + Source().to_string() + ": " + ec.message());
    s.async_connect(run_.server, [this](error_code cec) {
      if (cec) return failOpen("connect: " + cec.message());
      run_.connect_ms.push_back(since(started_, Clock::now()) * 1e3);
      error_code ignored;
      // Small frames go out at once; waiting to merge them would show up as latency.
      lowest(stream_).set_option(tcp::no_delay(true), ignored);
      // Chosen at compile time, since a plain socket has no async_handshake.
      if constexpr (kTls) {
        stream_.async_handshake(ssl::stream_base::client, [this](error_code hec) {
          if (hec) return failOpen("TLS handshake: " + hec.message());
          ++run_.handshaken;
          // The connection is closed before it is reported, so its descriptor is free again when
          // Opened starts the next one.
          if (run_.opt.scenario == "handshakes") {
            error_code ignored2;
            lowest(stream_).close(ignored2);
            opened();
            return;
          }
          upgrade();
        });
      } else {
        upgrade();
      }
    });
  }

  // At most one write may be under way on a stream, so bytes that come meanwhile collect in out_
  // and leave together in the next one. After closing they are dropped.
  void Send(std::string_view bytes) override {
    if (closed_) return;
    out_ += bytes;
    if (!writing_) flush();
  }

  void OnClose() override { lost("close frame"); }

  void Shut() override {
    // Set before the socket is closed: the pending read and write then finish with an error, and
    // lost ignores it.
    closed_ = true;
    error_code ignored;
    lowest(stream_).close(ignored);
  }

 private:
  // An attempt ends either here or in opened(), once, which is what keeps in_flight correct.
  void failOpen(const std::string& why) {
    Shut();
    run_.Opened(false, why);
  }

  void opened() {
    run_.open_ms.push_back(since(started_, Clock::now()) * 1e3);
    run_.Opened(true, {});
  }

  void upgrade() {
    // Kept in a member because async_write refers to the bytes until it completes.
    request_ = Request();
    asio::async_write(stream_, asio::buffer(request_), [this](error_code ec, std::size_t) {
      if (ec) return failOpen("request: " + ec.message());
      // Swapping with an empty string gives the memory back, which clear() need not do; with many
      // idle connections that adds up. answer_ is treated likewise.
      std::string().swap(request_);
      readAnswer();
    });
  }

  void readAnswer() {
    stream_.async_read_some(asio::buffer(rx_), [this](error_code ec, std::size_t n) {
      if (ec) return failOpen("answer: " + ec.message());
      answer_.append(rx_.data(), n);
      // The answer may come in pieces; a blank line ends its headers.
      const auto end = answer_.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (answer_.size() > 16384) return failOpen("answer too long");
        return readAnswer();
      }
      if (answer_.rfind("HTTP/1.1 101", 0) != 0)
        return failOpen("refused: " + answer_.substr(0, answer_.find("\r\n")));
      // The read may have brought the first frames along with the headers. They have to reach the
      // parser, or it would start in the middle of the stream.
      const std::string rest = answer_.substr(end + 4);
      std::string().swap(answer_);
      open_ = true;
      // Counted as open before those frames are parsed, since they may already contain a close.
      opened();
      if (!parser_.Feed(rest.data(), rest.size(), *this)) return lost("bad frame");
      read();
    });
  }

  // Starts the next read after Feed has used up rx_, so one buffer per client is enough. After a
  // close frame the next read fails and lost ignores it.
  void read() {
    stream_.async_read_some(asio::buffer(rx_), [this](error_code ec, std::size_t n) {
      if (ec) return lost(ec.message());
      if (!parser_.Feed(rx_.data(), n, *this)) return lost("bad frame");
      read();
    });
  }

  // Counts a connection once, whether a close frame, a read or write error or a bad frame ended
  // it; closed_by_server covers all of these.
  void lost(const std::string&) {
    if (closed_) return;
    open_ = false;
    ++run_.closed_by_server;
    Shut();
  }

  void flush() {
    writing_ = true;
    // sending_ must stay unchanged during the write, so the two strings trade places: new bytes go
    // to out_, and both keep their capacity for reuse.
    sending_.swap(out_);
    out_.clear();
    asio::async_write(stream_, asio::buffer(sending_), [this](error_code ec, std::size_t) {
      writing_ = false;
      if (ec) return lost(ec.message());
      // Sends what came in during the write; without this it would wait for the next Send.
      if (!out_.empty()) return flush();
      if (run_.on_drained) run_.on_drained(*this);
    });
  }

  Stream stream_;
  Clock::time_point started_;
  std::array<char, 8192> rx_;
  std::string request_;
  std::string answer_;
  std::string out_;
  std::string sending_;
  FrameParser parser_;
  bool writing_ = false;
  bool closed_ = false;
};

void Run::OpenMore() {
  // Start can fail at once and come back here through Opened. The counters are therefore updated
  // before it is called, and the loop tests them afresh after it.
  while (in_flight < opt.concurrency && next < opt.conns) {
    const int i = next++;
    ++in_flight;
    if (tls)
      clients.push_back(std::make_unique<ClientOn<ssl::stream<tcp::socket>>>(*this, i, io, *tls));
    else
      clients.push_back(std::make_unique<ClientOn<tcp::socket>>(*this, i, io));
    clients.back()->Start();
  }
}

void Run::Opened(bool ok, const std::string& why) {
  --in_flight;
  if (ok) {
    ++upgraded;
    last_upgrade = Clock::now();
  } else {
    ++failed;
    if (first_error.empty()) first_error = why;
  }
  // Failures count too, so a refused connection does not keep the scenario from starting.
  if (upgraded + failed == opt.conns) {
    // Posted, not called: Opened runs inside a client's callback, which still has its first frames
    // to parse.
    if (all_open) asio::post(io, std::exchange(all_open, nullptr));
    return;
  }
  OpenMore();
}

// Calls `tick` every `period` until it returns true.
class Poller : public std::enable_shared_from_this<Poller> {
 public:
  Poller(asio::io_context& io, Clock::duration period, std::function<bool()> tick)
      : timer_(io), period_(period), tick_(std::move(tick)) {}
  // The first call to tick_ happens at once, without waiting a period.
  void Tick() {
    if (tick_()) return;
    timer_.expires_after(period_);
    // The waiting handler owns the poller. Once tick_ returns true no new handler is made, and the
    // object goes away.
    timer_.async_wait([self = shared_from_this()](error_code) { self->Tick(); });
  }

 private:
  asio::steady_timer timer_;
  Clock::duration period_;
  std::function<bool()> tick_;
};

void poll(Run& run, Clock::duration period, std::function<bool()> tick) {
  std::make_shared<Poller>(run.io, period, std::move(tick))->Tick();
}

// Calls `then` once no frame has arrived for `quiet` (or after `most`).
void whenQuiet(Run& run, Clock::duration quiet, Clock::duration most, std::function<void()> then) {
  const auto until = Clock::now() + most;
  poll(run, std::chrono::milliseconds(50), [&run, quiet, until, then] {
    const auto now = Clock::now();
    // Checked every 50 ms, so the answer may come that much late. If the last frame is already old
    // enough, then() runs before whenQuiet returns.
    if (now - run.last_frame < quiet && now < until) return false;
    then();
    return true;
  });
}

void after(Run& run, double seconds, std::function<void()> f) {
  auto timer = std::make_shared<asio::steady_timer>(run.io);
  timer->expires_after(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  // The handler holds the timer; without that it would be destroyed, and the wait cancelled, when
  // this function returns.
  timer->async_wait([timer, f](error_code) { f(); });
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  // The index is p * n rounded down and kept within the vector: the median of 1000 values is the
  // one at index 500 in sorted order. nth_element reorders v, so callers must not rely on its
  // order. No values give 0.
  const std::size_t k =
      std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

std::string mib(long kib) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(kib) / 1024.0);
  return buf;
}

void printOpening(Run& run) {
  // From the first connect to the last success; failures after that do not lengthen it.
  const double t = since(run.t0, run.last_upgrade);
  if (run.opt.scenario == "handshakes") {
    std::printf("handshakes: %d TLS handshakes in %.2f s: %.0f/s; %d failed\n", run.handshaken, t,
                run.handshaken / t, run.failed);
  } else {
    std::printf("open: %d upgraded in %.2f s: %.0f upgrades/s%s; %d failed\n", run.upgraded, t,
                run.upgraded / t, run.tls ? " (each with its TLS handshake)" : "", run.failed);
  }
  const double cpu = cpuSeconds(run.opt.server_pid);
  // 2 s of CPU for 10,000 connections make 200 us each and 5000/s. The lower bound of 0.01 s
  // avoids dividing by zero when the run is shorter than a tick.
  if (cpu >= 0 && run.upgraded > 0)
    std::printf("  server CPU %.2f s: %.0f us per connection, %.0f/s on one free core\n",
                cpu - run.cpu0, (cpu - run.cpu0) * 1e6 / run.upgraded,
                run.upgraded / std::max(cpu - run.cpu0, 0.01));
  std::printf(
      "  per connection: TCP connect p50 %.1f ms, p99 %.1f ms; done p50 %.1f ms, p99 %.1f ms\n",
      percentile(run.connect_ms, 0.5), percentile(run.connect_ms, 0.99),
      percentile(run.open_ms, 0.5), percentile(run.open_ms, 0.99));
  if (!run.first_error.empty()) std::printf("  first failure: %s\n", run.first_error.c_str());
  std::fflush(stdout);
}

// The counters run from the program's start, so a later call includes what an earlier one printed.
void printArrivals(Run& run, const char* what) {
  std::printf(
      "%s: %lld welcomes, %lld notices, %lld messages received; %lld closed by the server\n", what,
      run.welcomes, run.notices, run.messages, run.closed_by_server);
}

// Scenario: one message per second in each room, spread over the second; the time from
// sending to each member's receipt.
void roomsScenario(Run& run, long rss_open) {
  // Shared, because the callbacks run long after this function has returned.
  auto latencies = std::make_shared<std::vector<double>>();
  // Space for about a million values up front, so that growing the vector does not disturb the
  // measurement.
  latencies->reserve(1 << 20);
  run.on_message = [latencies](Client&, std::string_view head, std::size_t) {
    const auto colon = head.find(": t");
    if (colon == std::string_view::npos) return;
    // Skips ": t" and reads the sender's clock. Both times come from this process, so they can be
    // subtracted; dividing by 1e6 takes the ticks as nanoseconds, 2,500,000 being 2.5 ms.
    const long long sent = std::strtoll(std::string(head.substr(colon + 3)).c_str(), nullptr, 10);
    const long long now = Clock::now().time_since_epoch().count();
    latencies->push_back(static_cast<double>(now - sent) / 1e6);
  };
  // The sender of each room: its first open member.
  auto senders = std::make_shared<std::vector<Client*>>(static_cast<std::size_t>(run.opt.rooms));
  for (auto& c : run.clients) {
    if (!c->Open()) continue;
    auto& s = (*senders)[static_cast<std::size_t>(c->Room())];
    if (s == nullptr) s = c.get();
  }
  std::vector<std::size_t> room_size(static_cast<std::size_t>(run.opt.rooms));
  for (auto& c : run.clients)
    if (c->Open()) ++room_size[static_cast<std::size_t>(c->Room())];
  // Whole rounds: --seconds 10.5 gives 10.
  const int rounds = static_cast<int>(run.opt.seconds);
  // A sender does not get its own message back: a room of 5 expects 4 * 10 = 40 deliveries in 10
  // rounds.
  long long expected = 0;
  for (std::size_t r = 0; r < room_size.size(); ++r)
    if (room_size[r] > 0) expected += static_cast<long long>(room_size[r] - 1) * rounds;
  auto sent = std::make_shared<long long>(0);
  for (int round = 0; round < rounds; ++round) {
    for (int r = 0; r < run.opt.rooms; ++r) {
      // Room 5 of 10 sends in round 2 at 2.5 s, so the rooms do not all send at the same moment.
      const double at = round + static_cast<double>(r) / run.opt.rooms;
      after(run, at, [&run, senders, r, sent] {
        Client* s = (*senders)[static_cast<std::size_t>(r)];
        if (s == nullptr || !s->Open()) return;
        std::string frame;
        // The time is taken when the timer fires, so a late timer does not count as latency.
        appendFrame(frame, 0x1, "t" + std::to_string(Clock::now().time_since_epoch().count()));
        s->Send(frame);
        ++*sent;
      });
    }
  }
  const auto t_start = Clock::now();
  // The extra 0.2 s lets the last timers fire before the wait for quiet begins.
  after(run, run.opt.seconds + 0.2, [&run, latencies, expected, sent, t_start, rss_open] {
    whenQuiet(run, std::chrono::seconds(1), std::chrono::seconds(30),
              [&run, latencies, expected, sent, t_start, rss_open] {
                auto& v = *latencies;
                const double p50 = percentile(v, 0.50);
                const double p99 = percentile(v, 0.99);
                const double worst = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
                std::printf(
                    "rooms: %lld messages sent in %.1f s, %zu of %lld deliveries arrived; latency "
                    "p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                    *sent, since(t_start, Clock::now()), v.size(), expected, p50, p99, worst);
                const long rss = rssKiB(run.opt.server_pid);
                if (rss >= 0)
                  std::printf("  server RSS %s (after opening %s)\n", mib(rss).c_str(),
                              mib(rss_open).c_str());
                printArrivals(run, "  in all");
                // The open connections still have reads pending, so the loop would not end by
                // itself.
                run.io.stop();
              });
  });
}

// Scenario: --senders members send --size byte messages as fast as the room takes them. A
// sender that ran more than --window messages ahead of what a probe member has received
// waits: open-loop senders would only measure how soon the server drops members that
// cannot keep up, the load generator among them.
void floodScenario(Run& run) {
  // State shared by the callbacks of this scenario. For sender k, sent[k] - seen[k] is the number
  // of messages the probe has yet to receive.
  struct Flood {
    bool on = true;
    std::vector<Client*> senders;
    std::vector<long long> sent, seen;  // per sender
    Client* probe = nullptr;
    std::vector<std::string> bodies;  // per sender: "s<k>." and padding
  };
  auto f = std::make_shared<Flood>();
  // The first open members become senders and the last open one after them the probe. Rooms are
  // not considered: the probe has to share the senders' room, or a sender gets no further than its
  // first window.
  for (auto& c : run.clients) {
    if (!c->Open()) continue;
    if (static_cast<int>(f->senders.size()) < run.opt.senders)
      f->senders.push_back(c.get());
    else
      f->probe = c.get();
  }
  if (f->probe == nullptr) {
    std::printf("flood: too few members\n");
    return run.io.stop();
  }
  f->sent.assign(f->senders.size(), 0);
  f->seen.assign(f->senders.size(), 0);
  for (std::size_t k = 0; k < f->senders.size(); ++k) {
    std::string body = "s" + std::to_string(k) + ".";
    // Pads to --size without cutting the mark: with 64 bytes, "s3." is followed by 61 x.
    body.resize(std::max(run.opt.size, body.size()), 'x');
    f->bodies.push_back(body);
  }
  const long long window = run.opt.window;
  auto top_up = [f, window](std::size_t k) {
    const long long n = window - (f->sent[k] - f->seen[k]);
    // Refills when at least half the window is free, so that frames leave in batches: with a
    // window of 100, first 100 messages, then 50 after the probe has seen 50. A window of 1 sends
    // them singly.
    if (!f->on || n < std::max(1LL, window / 2)) return;
    std::string batch;
    for (long long i = 0; i < n; ++i) appendFrame(batch, 0x1, f->bodies[k]);
    f->sent[k] += n;
    f->senders[k]->Send(batch);
  };
  // The probe alone moves the windows; what other members receive is counted in run.messages.
  run.on_message = [f, top_up](Client& c, std::string_view head, std::size_t) {
    if (&c != f->probe) return;
    const auto mark = head.find(": s");
    if (mark == std::string_view::npos) return;
    // The number ends at the dot: "s12.xxx" gives 12.
    const auto k = static_cast<std::size_t>(std::strtoul(head.data() + mark + 3, nullptr, 10));
    if (k >= f->seen.size()) return;
    ++f->seen[k];
    top_up(k);
  };
  // Messages were counted before the flood too, so the rate needs this starting point.
  const long long before = run.messages;
  const auto t_start = Clock::now();
  const double cpu_start = cpuSeconds(run.opt.server_pid);
  for (std::size_t k = 0; k < f->senders.size(); ++k) top_up(k);
  after(run, run.opt.seconds, [&run, f, before, t_start, cpu_start] {
    // Stops the refills; the figures are taken now, and what is still on its way arrives during
    // the wait for quiet.
    f->on = false;
    const double t = since(t_start, Clock::now());
    const long long got = run.messages - before;
    const double cpu = cpuSeconds(run.opt.server_pid) - cpu_start;
    long long sent = 0;
    for (const long long n : f->sent) sent += n;
    std::printf(
        "flood: %zu senders, %zu B messages, %.1f s: %lld sent (%.0f/s), %lld deliveries: "
        "%.0f deliveries/s; %lld members closed by the server\n",
        f->senders.size(), run.opt.size, t, sent, static_cast<double>(sent) / t, got,
        static_cast<double>(got) / t, run.closed_by_server);
    if (cpu_start >= 0)
      std::printf("  server CPU %.2f s in those %.1f s: %.0f deliveries per CPU second\n", cpu, t,
                  static_cast<double>(got) / std::max(cpu, 0.01));
    std::fflush(stdout);
    whenQuiet(run, std::chrono::seconds(1), std::chrono::seconds(30), [&run] { run.io.stop(); });
  });
}

// Scenario: one message of --big bytes to every member; server RSS sampled every 5 ms.
void bigScenario(Run& run, long rss_open) {
  Client* sender = nullptr;
  for (auto& c : run.clients)
    if (c->Open()) {
      sender = c.get();
      break;
    }
  if (sender == nullptr) {
    std::printf("big: no open connection\n");
    run.io.stop();
    return;
  }
  // The receivers are the open members of the sender's room, without the sender.
  int members = 0;
  for (auto& c : run.clients)
    if (c->Open() && c->Room() == sender->Room() && c.get() != sender) ++members;
  auto got = std::make_shared<int>(0);
  auto t_last = std::make_shared<Clock::time_point>();
  // The received text has the sender's name in front, so it is longer than --big; smaller messages
  // are not counted.
  run.on_message = [got, t_last, big = run.opt.big](Client&, std::string_view, std::size_t size) {
    if (size >= big) {
      ++*got;
      *t_last = Clock::now();
    }
  };
  auto peak = std::make_shared<long>(rss_open);
  const auto t_start = Clock::now();
  // The first sample is taken here, before the message is sent. Two minutes bound the wait for the
  // receivers.
  poll(run, std::chrono::milliseconds(5), [&run, peak, got, members, t_start, t_last, rss_open] {
    *peak = std::max(*peak, rssKiB(run.opt.server_pid));
    const bool done = *got >= members - static_cast<int>(run.closed_by_server);
    if (!done && Clock::now() - t_start < std::chrono::seconds(120)) return false;
    std::printf(
        "big: %zu B to %d members: %d received it, the last %.2f s after sending; "
        "%lld closed by the server\n",
        run.opt.big, members, *got, *got > 0 ? since(t_start, *t_last) : 0.0, run.closed_by_server);
    if (rss_open >= 0)
      std::printf("  server RSS %s before, peak %s (+%s)\n", mib(rss_open).c_str(),
                  mib(*peak).c_str(), mib(*peak - rss_open).c_str());
    run.io.stop();
    return true;
  });
  std::string frame;
  appendFrame(frame, 0x1, std::string(run.opt.big, 'B'));
  // This starts the write and returns; the frame goes out while the loop runs, alongside the
  // samples.
  sender->Send(frame);
}

void afterOpening(Run& run, long rss0) {
  printOpening(run);
  // The sockets are closed by now, so there is nothing to settle or to hold open.
  if (run.opt.scenario == "handshakes") return run.io.stop();
  const auto settle = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(run.opt.settle_max));
  // Joining causes notices, and the server's memory is read after they have been delivered, not
  // while they are queued.
  whenQuiet(run, std::chrono::seconds(1), settle, [&run, rss0] {
    printArrivals(run, "settled");
    if (run.opt.scenario == "joinstorm")
      std::printf("joinstorm: last upgrade %.2f s, last notice %.2f s after the first connect\n",
                  since(run.t0, run.last_upgrade),
                  run.notices > 0 ? since(run.t0, run.last_notice) : 0.0);
    // Against rss0, taken before the first connection: 20,000 KiB more for 1000 connections is 20
    // KiB each.
    const long rss1 = rssKiB(run.opt.server_pid);
    if (rss0 >= 0 && rss1 >= 0 && run.upgraded > 0)
      std::printf("server RSS: %s -> %s: %+.1f KiB per connection (%d open)\n", mib(rss0).c_str(),
                  mib(rss1).c_str(), static_cast<double>(rss1 - rss0) / run.upgraded,
                  run.upgraded - static_cast<int>(run.closed_by_server));
    std::fflush(stdout);
    if (run.opt.scenario == "rooms") return roomsScenario(run, rss1);
    if (run.opt.scenario == "flood") return floodScenario(run);
    if (run.opt.scenario == "big") return bigScenario(run, rss1);
    if (run.opt.hold > 0) return after(run, run.opt.hold, [&run] { run.io.stop(); });
    run.io.stop();
  });
}

int usage() {
  std::fputs(
      "usage: loadgen --port P [--host H] [--tls] [--server-pid PID] [--conns N] [--rooms R]\n"
      "               [--alias PATTERN] [--room PATTERN] [--quiet] [--concurrency K]\n"
      "               [--scenario idle|rooms|flood|big|joinstorm|handshakes] [--seconds S]\n"
      "               [--senders N] [--size BYTES] [--window N] [--big BYTES] [--hold S] "
      "[--source-octet B]\n"
      "               [--settle S]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Makes a setter for a number of any type. Values go through strtod, so 1e5 is accepted as
  // 100,000, a fraction is cut for whole-number fields, and text that is no number gives 0.
  auto integer = [](auto& field) {
    return [&field](const char* v) {
      field = static_cast<std::remove_reference_t<decltype(field)>>(std::strtod(v, nullptr));
    };
  };
  auto text = [](std::string& field) { return [&field](const char* v) { field = v; }; };
  // The setters refer to the fields of o and write to them while the arguments are read.
  const std::map<std::string, std::function<void(const char*)>> valued = {
      {"--host", text(o.host)},
      {"--port", integer(o.port)},
      {"--server-pid", integer(o.server_pid)},
      {"--conns", integer(o.conns)},
      {"--rooms", integer(o.rooms)},
      {"--alias", text(o.alias)},
      {"--room", text(o.room)},
      {"--concurrency", integer(o.concurrency)},
      {"--scenario", text(o.scenario)},
      {"--seconds", [&o](const char* v) { o.seconds = std::strtod(v, nullptr); }},
      {"--senders", integer(o.senders)},
      {"--size", integer(o.size)},
      {"--window", integer(o.window)},
      {"--big", integer(o.big)},
      {"--hold", [&o](const char* v) { o.hold = std::strtod(v, nullptr); }},
      {"--source-octet", integer(o.source_octet)},
      {"--settle", [&o](const char* v) { o.settle_max = std::strtod(v, nullptr); }},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tls") {
      o.tls = true;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (const auto it = valued.find(a); it != valued.end() && i + 1 < argc) {
      it->second(argv[++i]);
    } else {
      return usage();
    }
  }
  // Zero rooms would divide by zero in the room number, zero concurrency would open nothing and a
  // zero window would send nothing.
  o.rooms = std::max(1, o.rooms);
  o.concurrency = std::max(1, o.concurrency);
  o.window = std::max(1LL, o.window);
  const std::vector<std::string> scenarios = {"idle", "rooms",     "flood",
                                              "big",  "joinstorm", "handshakes"};
  // A misspelt scenario is refused before a connection is made.
  if (std::find(scenarios.begin(), scenarios.end(), o.scenario) == scenarios.end()) return usage();
  if (o.scenario == "handshakes") o.tls = true;

  // Every connection is a descriptor: take all the process may have.
  rlimit files{};
  // A process may raise its soft limit up to the hard one without privileges. The 64 below are
  // spare for descriptors other than the connections.
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  if (static_cast<rlim_t>(o.conns) + 64 > files.rlim_cur)
    std::fprintf(stderr, "loadgen: warning: %d connections but only %llu descriptors\n", o.conns,
                 static_cast<unsigned long long>(files.rlim_cur));

  Run run;
  run.opt = o;
  error_code ec;
  // There is no name lookup: --host takes a numeric address, and an IPv4 one, as the clients open
  // IPv4 sockets.
  run.server =
      tcp::endpoint(asio::ip::make_address(o.host, ec), static_cast<unsigned short>(o.port));
  if (ec) return usage();
  if (o.tls) {
    // OpenMore picks the client type by whether this context exists, so it has to be in place
    // first.
    run.tls.emplace(ssl::context::tls_client);
    run.tls->set_verify_mode(ssl::verify_none);
  }
  std::printf(
      "loadgen: %d %s connections to %s:%u from 127.%d.x.y, %d room(s) of ~%d, aliases %s%s, "
      "scenario %s\n",
      o.conns, o.tls ? "TLS" : "plain", o.host.c_str(), o.port, o.source_octet, o.rooms,
      (o.conns + o.rooms - 1) / o.rooms, o.alias.c_str(), o.quiet ? " (quiet)" : "",
      o.scenario.c_str());
  // Read before the first connection, as the base for the growth per connection.
  const long rss0 = rssKiB(o.server_pid);
  if (o.server_pid > 0 && rss0 < 0)
    std::fprintf(stderr, "loadgen: cannot read /proc/%d/status\n", o.server_pid);
  std::fflush(stdout);

  run.clients.reserve(static_cast<std::size_t>(o.conns));
  run.t0 = Clock::now();
  run.cpu0 = cpuSeconds(o.server_pid);
  // Gives whenQuiet a starting point in case no frame arrives at all.
  run.last_frame = run.t0;
  // Set before OpenMore, because connections may fail right inside it and complete the count.
  run.all_open = [&run, rss0] { afterOpening(run, rss0); };
  run.OpenMore();
  // Returns when a scenario stops the context; with --conns 0 there is no work and it returns at
  // once.
  run.io.run();
  // Reflects connections that could not be opened; those lost later appear in the printed figures
  // alone.
  return run.failed > 0 ? 1 : 0;
}
