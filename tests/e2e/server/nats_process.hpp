#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace servertest {

// The nats-server program; fails the current test with advice when it is not installed.
std::string NatsServerPath();

// A nats-server of the test's own on 127.0.0.1, with JetStream storing in a directory that
// lives as long as this object.
class NatsServer {
 public:
  explicit NatsServer(std::vector<std::string> extra_args = {}, bool jetstream = true);
  ~NatsServer();

  int Port() const { return port_; }
  std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  bool Running() const { return process_ != nullptr; }
  // Stops it (SIGTERM, then waits) and starts it again on the same port and store.
  void Stop();
  void Start();
  // Stops it with SIGSTOP: connections stay open and nothing is read or answered until
  // Resume() (or Stop()).
  void Freeze();
  void Resume();

 private:
  testsupport::TempDir store_;
  std::vector<std::string> extra_;
  bool jetstream_;
  int port_ = -1;  // -1 until the first start picked one
  std::unique_ptr<testsupport::Process> process_;
};

// Publishes one message straight into NATS, as a misbehaving peer could; true once NATS has
// taken it.
bool NatsPublish(int port, std::string_view subject, std::string_view payload);

// Publishes `payload` on `subject` as fast as NATS takes it, from a thread of its own, until
// it is destroyed.
class NatsFlood {
 public:
  NatsFlood(int port, std::string subject, std::string payload);
  ~NatsFlood();
  std::uint64_t Sent() const { return sent_; }

 private:
  int fd_ = -1;
  std::atomic<std::uint64_t> sent_ = 0;
  std::jthread thread_;
};

// Sends a request (JetStream's API, for one) and returns the reply; empty when none came.
std::string NatsRequest(int port, std::string_view subject, std::string_view payload);

}  // namespace servertest
