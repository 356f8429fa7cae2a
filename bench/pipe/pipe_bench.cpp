// End-to-end throughput and memory of pipe mode: the built murmurino with lines of 80 bytes
// piped into it and its echo going to /dev/null, against a sink server on 127.0.0.1 (plain
// WebSocket and TLS 1.3) that counts what arrives. Each run of murmurino is paired with a run of
// a minimal Beast client that sends the same input as the same 64 KiB messages to the same sink,
// in alternating order: the machine's load moves absolute rates from run to run, the ratio of a
// pair much less. Reports the medians of several runs, the median of the pairs' ratios and the
// highest peak RSS.
//   pipe_bench [--runs N] [--lines N[,N...]] [--binary PATH] [--minimal PATH] [--modes plain,tls]
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A self-signed P-256 certificate for 127.0.0.1, made here so the benchmark needs no files.
struct Identity {
  std::string cert_pem;
  std::string key_pem;
};

Identity makeIdentity() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("sink"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(cert, key, EVP_sha256());
  const auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return text;
  };
  Identity id{pem([&](BIO* b) { PEM_write_bio_X509(b, cert); }), pem([&](BIO* b) {
                PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
              })};
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

// What the sink received on one connection, and the time from the end of the WebSocket
// handshake to the last message: the forwarding itself, without the client's start and dial.
struct Received {
  std::size_t bytes = 0;
  std::size_t messages = 0;
  double seconds = 0;
};

// Accepts WebSocket connections one after the other and counts the data they bring.
class Sink {
 public:
  explicit Sink(std::optional<Identity> tls)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        ssl_(asio::ssl::context::tls_server) {
    if (tls) {
      ssl_.use_certificate_chain(asio::buffer(tls->cert_pem));
      ssl_.use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
      tls_ = true;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~Sink() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::string Address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // What the next connection brought, once it has ended.
  Received Next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !done_.empty(); });
    const Received r = done_.front();
    done_.erase(done_.begin());
    return r;
  }

 private:
  template <class Stream>
  static Received drain(ws::stream<Stream>& stream) {
    stream.read_message_max(0);
    stream.accept();
    const auto open = std::chrono::steady_clock::now();
    Received r;
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
      const std::size_t n = stream.read(buffer, ec);
      if (ec) break;
      r.bytes += n;
      ++r.messages;
      r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - open).count();
      buffer.consume(n);
    }
    return r;
  }

  void serve() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      socket.set_option(tcp::no_delay(true));
      Received r;
      try {
        if (tls_) {
          ws::stream<asio::ssl::stream<tcp::socket>> stream(std::move(socket), ssl_);
          stream.next_layer().handshake(asio::ssl::stream_base::server);
          r = drain(stream);
        } else {
          ws::stream<tcp::socket> stream(std::move(socket));
          r = drain(stream);
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "sink: %s\n", e.what());
      }
      std::lock_guard lock(mu_);
      done_.push_back(r);
      cv_.notify_all();
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::ssl::context ssl_;
  bool tls_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> done_;
};

struct RunResult {
  double seconds = 0;
  double cpu_seconds = 0;  // user and system time of the client
  long max_rss_kb = 0;
  int status = -1;
};

// Starts a client with a pipe as its input, writes `lines` lines of 80 bytes into it and waits
// for the end; the time counts from the start of the process to its end.
RunResult runClient(const std::vector<std::string>& args, const std::string& config_dir,
                    long lines) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) std::abort();
  const std::string err_path = config_dir + "/stderr";
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    ::setenv("XDG_CONFIG_HOME", config_dir.c_str(), 1);
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(in[0]);

  // 819 lines of 79 characters and a line feed: 65,520 bytes per write.
  std::string block;
  for (int i = 0; i < 819; ++i) {
    char line[81];
    std::snprintf(line, sizeof line, "%07d %-71.71s\n", i,
                  "the quick brown fox jumps over the lazy dog, pipes its build log");
    block += line;
  }
  for (long left = lines; left > 0;) {
    const long n = std::min<long>(left, 819);
    const std::string_view part(block.data(), static_cast<std::size_t>(n) * 80);
    for (std::size_t at = 0; at < part.size();) {
      const ssize_t w = ::write(in[1], part.data() + at, part.size() - at);
      if (w <= 0) {
        left = 0;
        break;
      }
      at += static_cast<std::size_t>(w);
    }
    left -= n;
  }
  ::close(in[1]);

  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  RunResult r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.max_rss_kb = usage.ru_maxrss;
  const auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  r.cpu_seconds = secs(usage.ru_utime) + secs(usage.ru_stime);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (r.status != 0) {
    std::fprintf(stderr, "%s ended with status %d:\n", args[0].c_str(), r.status);
    std::system(("cat " + err_path + " >&2").c_str());
  }
  return r;
}

// The figures of one client over several runs.
struct Series {
  std::vector<double> forward;  // MB/s from the open connection to the last message
  std::vector<double> whole;    // MB/s from the start of the process to its end
  std::vector<double> cpu;      // MB per CPU second of the client
  long rss_kb = 0;

  // Runs the client once; false when the run failed or the sink missed data.
  bool Add(const std::vector<std::string>& args, Sink& sink, const std::string& config_dir,
           long lines) {
    const std::size_t input = static_cast<std::size_t>(lines) * 80;
    const RunResult r = runClient(args, config_dir, lines);
    const Received got = sink.Next();
    if (r.status != 0 || got.bytes + got.messages != input) {
      std::fprintf(stderr, "%s: run failed: status %d, %zu bytes in %zu messages of %zu\n",
                   args[0].c_str(), r.status, got.bytes, got.messages, input);
      return false;
    }
    forward.push_back(static_cast<double>(input) / got.seconds / 1e6);
    whole.push_back(static_cast<double>(input) / r.seconds / 1e6);
    cpu.push_back(static_cast<double>(input) / r.cpu_seconds / 1e6);
    rss_kb = std::max(rss_kb, r.max_rss_kb);
    return true;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median of the ratios of runs made side by side.
double pairedRatio(const std::vector<double>& ours, const std::vector<double>& theirs) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i)
    ratios.push_back(ours[i] / theirs[i]);
  return median(ratios);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::vector<long> line_counts = {200'000, 2'000'000};
  std::string binary = MURMURINO_BIN;
  std::string minimal = MINIMAL_BIN;
  std::vector<bool> modes = {false, true};  // plain, TLS
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs") {
      runs = std::atoi(argv[i + 1]);
    } else if (flag == "--binary") {
      binary = argv[i + 1];
    } else if (flag == "--minimal") {
      minimal = argv[i + 1];
    } else if (flag == "--modes") {
      const std::string m = argv[i + 1];
      modes.clear();
      if (m.find("plain") != std::string::npos) modes.push_back(false);
      if (m.find("tls") != std::string::npos) modes.push_back(true);
    } else if (flag == "--lines") {
      line_counts.clear();
      for (std::string rest = argv[i + 1]; !rest.empty();) {
        const auto comma = rest.find(',');
        line_counts.push_back(std::atol(rest.substr(0, comma).c_str()));
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
      }
    } else {
      std::fprintf(stderr,
                   "usage: pipe_bench [--runs N] [--lines N[,N...]] [--binary PATH] "
                   "[--minimal PATH] [--modes plain,tls]\n");
      return 2;
    }
  }

  const std::string config_dir =
      (std::filesystem::temp_directory_path() / ("pipe_bench." + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(config_dir);
  bool ok = true;
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3)
    std::printf("load average at start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  // Forwarding counts from the open connection to the last message at the sink; the whole run
  // counts from the start of the process to its end, dial and close handshake included. MB per
  // CPU second of the client tells what it costs when the machine is busy with other work and
  // the wall-clock rate says more about the neighbours than about the client. "min" is the
  // minimal client, "x" the median of the ratios of paired runs.
  std::printf("%-5s %8s %5s | %-20s | %-20s | %-11s | %s\n", "", "", "", "forward MB/s",
              "whole-run MB/s", "MB/CPU-s", "peak RSS MB");
  std::printf("%-5s %8s %5s | %6s %6s %6s | %6s %6s %6s | %5s %5s | %5s %5s\n", "mode", "lines",
              "MB", "ours", "min", "x", "ours", "min", "x", "ours", "min", "ours", "min");
  for (const bool tls : modes) {
    Sink sink(tls ? std::optional<Identity>(makeIdentity()) : std::nullopt);
    const std::string address = sink.Address();
    const std::string port = address.substr(address.rfind(':') + 1);
    std::vector<std::string> ours_args = {binary,  "--server", address, "--room",
                                          "bench", "--alias",  "bench"};
    if (!tls) ours_args.push_back("--no-tls");
    std::vector<std::string> min_args = {minimal, "client", port, "batch"};
    if (tls) min_args.push_back("tls");
    for (const long lines : line_counts) {
      Series ours;
      Series theirs;
      for (int run = 0; run < runs; ++run) {
        // Pairs whose either half failed are dropped whole, so that ratios pair like with like.
        Series* first = run % 2 == 0 ? &ours : &theirs;
        Series* second = run % 2 == 0 ? &theirs : &ours;
        const auto& first_args = run % 2 == 0 ? ours_args : min_args;
        const auto& second_args = run % 2 == 0 ? min_args : ours_args;
        const std::size_t before_first = first->forward.size();
        if (!first->Add(first_args, sink, config_dir, lines)) {
          ok = false;
          continue;
        }
        if (!second->Add(second_args, sink, config_dir, lines)) {
          ok = false;
          first->forward.resize(before_first);
          first->whole.resize(before_first);
          first->cpu.resize(before_first);
        }
      }
      if (ours.forward.empty()) continue;
      std::printf(
          "%-5s %8ld %5.0f | %6.0f %6.0f %6.2f | %6.0f %6.0f %6.2f | %5.0f %5.0f | %5.1f %5.1f\n",
          tls ? "tls" : "plain", lines, static_cast<double>(lines) * 80 / 1e6, median(ours.forward),
          median(theirs.forward), pairedRatio(ours.forward, theirs.forward), median(ours.whole),
          median(theirs.whole), pairedRatio(ours.whole, theirs.whole), median(ours.cpu),
          median(theirs.cpu), static_cast<double>(ours.rss_kb) / 1024.0,
          static_cast<double>(theirs.rss_kb) / 1024.0);
      std::fflush(stdout);
    }
  }
  std::filesystem::remove_all(config_dir);
  return ok ? 0 : 1;
}
