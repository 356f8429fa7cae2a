#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "cli/fatal.hpp"
#include "cli/modes.hpp"
#include "cli/pipe_done.hpp"
#include "common/unicode_space.hpp"
#include "common/worker_thread.hpp"
#include "tlstrust/fingerprint.hpp"
#include "ui/ui.hpp"

namespace cli {
namespace {

// How long the orderly end waits for the reader to notice the closed socket.
constexpr auto kReaderExitWait = std::chrono::seconds(2);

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

  DoneSignal done;
  std::thread reader = common::WorkerThread([&] {
    for (;;) {
      auto message = conn.Read();
      if (!message) {
        done.Give(std::move(message.error()));
        window->Stop();
        return;
      }
      window->Print(*message);
    }
  });

  const auto result = window->Run();
  if (!result) {
    reader.detach();  // may still wait in a read; the process ends now
    Fatal(result.error().Message());
  }
  if (done.Given()) {
    reader.join();  // it has stopped the window and is returning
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
  reader.join();
}

}  // namespace cli
