#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "cli/fatal.hpp"
#include "cli/modes.hpp"
#include "cli/pipe_done.hpp"
#include "common/unicode_space.hpp"
#include "common/worker_thread.hpp"
#include "tlstrust/fingerprint.hpp"
#include "tui/terminal_screen.hpp"
#include "ui/ui.hpp"

namespace cli {
namespace {

// How long the orderly end waits for the reader to notice the closed socket.
constexpr auto kReaderExitWait = std::chrono::seconds(2);
// How long the loop may take to come back after Ctrl+C before the process ends without it.
constexpr auto kQuitWait = std::chrono::milliseconds(500);

// Ends the process the orderly way (terminal restored, status 0) when the loop has not come
// back shortly after Ctrl+C: one long piece of work on the loop must not hold the way out.
class QuitGuard {
 public:
  QuitGuard() : thread_(common::WorkerThread([this] { watch(); })) {}
  ~QuitGuard() { Finish(); }
  QuitGuard(const QuitGuard&) = delete;
  QuitGuard& operator=(const QuitGuard&) = delete;

  // Ctrl+C was typed.
  void Quit() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
  }
  // The loop has ended; waits for the watch to end, so that a fatal exit leaves no thread.
  void Finish() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void watch() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return quit_ || finished_; });
    if (cv_.wait_for(lock, kQuitWait, [&] { return finished_; })) return;
    tui::EmergencyRestore();
    std::fflush(stdout);
    ::_exit(0);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  bool finished_ = false;
  std::thread thread_;
};

std::string statusText(net::Connection& conn) {
  if (!conn.IsTls()) return "not encrypted (--no-tls)";
  std::string text = "encrypted · " + conn.TlsVersionName();
  const auto certs = conn.PeerCertificates();
  if (certs.empty()) return text;
  const auto fingerprint = tlstrust::Fingerprint(certs.front());
  if (!fingerprint) return text;
  return text + " · " + fingerprint->substr(0, 19) + "…";
}

}  // namespace

void fullScreen(net::Connection& conn, const Options& options, const std::string& notices) {
  // The result of the write is not looked at: a lost message shows nothing.
  auto send = [&conn](const std::string& text) { (void)conn.WriteText(text); };
  auto window = ui::UI::New(options.room, options.alias, send);

  const std::array<std::string, 4> welcome = {
      "murmurino · " + options.address + " · room " + options.room,
      statusText(conn),
      "Enter send · PgUp/PgDn scroll · Ctrl+C quit",
      "mention someone with @name to ring their bell",
  };
  window->Welcome(welcome);
  if (!notices.empty()) window->Notice(common::TrimSpace(notices));

  // Ctrl+C is answered on the terminal's input thread: the socket is closed at once, so that a
  // send that a stalled server holds returns and the loop can end. The read that this fails is
  // the user's doing, not the connection's end.
  std::atomic<bool> quitting{false};
  std::atomic<bool> readerQuit{false};
  QuitGuard guard;
  window->OnInterrupt([&] {
    quitting = true;
    conn.CloseSocket();
    guard.Quit();
  });

  DoneSignal done;
  // Never joined: the process may end from the Ctrl+C guard while the reader has finished, and a
  // finished thread left unjoined counts as leaked then. `ended` stands in for the join.
  std::atomic<bool> ended{false};
  common::WorkerThread([&] {
    for (;;) {
      auto message = conn.Read();
      if (!message) {
        const bool ours = quitting;
        readerQuit = ours;
        done.Give(std::move(message.error()));
        if (!ours) window->Stop();
        ended = true;
        ended.notify_all();
        return;
      }
      window->Print(*message);
    }
  }).detach();

  const auto result = window->Run();
  guard.Finish();
  if (!result) Fatal(result.error().Message());  // the reader may still wait in a read
  if (done.Given() && !readerQuit) {
    ended.wait(false);  // it has stopped the window and is returning
    Fatal("connection closed: " + done.Error().Message());
  }

  // Ctrl+C: no close frame, just the socket. The reader then fails its read and ends.
  conn.CloseSocket();
  if (!done.WaitFor(kReaderExitWait)) {
    // The reader is stuck with the connection and the window: end here rather than free them
    // under it.
    std::fflush(stdout);
    ::_exit(0);
  }
  ended.wait(false);
}

}  // namespace cli
