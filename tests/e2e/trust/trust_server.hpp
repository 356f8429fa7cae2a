#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/pki.hpp"

namespace tlstrust_e2e {

// A chat-server stand-in on 127.0.0.1 for trust tests: it presents exactly the certificates it
// is given and records, per connection, how the TLS handshake went and which alert the client
// sent. After the handshake it answers the upgrade with 101 and then waits for the client's close
// frame (answering it with 1000), or refuses it with 403.
class TrustServer {
 public:
  struct Options {
    std::vector<testsupport::Cert> chain;  // sent in this order, own certificate first
    testsupport::Key key;
    bool tls = true;
    int port = 0;         // 0: any free port; else this one, e.g. that of a server before
    int max_version = 0;  // e.g. TLS1_2_VERSION; 0 for the library's highest
    bool refuse = false;  // answer the upgrade with 403 and `refusal`
    std::string refusal = "room is full";
    // Holds every handshake until this many connections have come in, so that the clients'
    // checks run at the same time.
    std::size_t gather = 0;
  };

  struct Seen {
    bool handshake_done = false;
    int alert_from_client = -1;  // TLS alert description the client sent, -1 for none
    bool upgraded = false;
  };

  explicit TrustServer(Options options);
  ~TrustServer();
  TrustServer(const TrustServer&) = delete;
  TrustServer& operator=(const TrustServer&) = delete;

  int Port() const;
  // "127.0.0.1:port", the Server address as the client normalises it.
  std::string Address() const;
  // The connections that have ended so far.
  std::vector<Seen> Finished() const;
  // Waits until `n` connections have ended; false on time-out.
  bool WaitFinished(std::size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted so far, ended or not.
  std::size_t Accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tlstrust_e2e
