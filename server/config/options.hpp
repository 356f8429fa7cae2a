#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace server::config {

struct Options {
  std::string listen = "127.0.0.1:7347";
  bool tls = true;
  std::string cert;  // PEM chain; with `key`, replaces the generated certificate
  std::string key;
  std::string key_dir;  // where the generated key is kept; empty: the configuration directory
  std::size_t max_alias = 32;                // characters
  std::size_t max_message = 1024 * 1024;     // bytes of one message
  std::size_t max_conns_per_addr = 16;       // open at once from one address
  std::size_t max_joins_per_minute = 60;     // connections opened per address per minute
  std::size_t msg_rate = 20;                 // messages per second per connection
  std::size_t msg_burst = 100;               // messages at once before the rate applies
  std::size_t send_queue = 4 * 1024 * 1024;  // bytes waiting for a client before it is dropped
  std::chrono::seconds ping_interval{30};
  // Connections upgraded at once; 0: the descriptor limit less limits::kOwnDescriptors and
  // limits::kFullAnswers (main sets it).
  std::size_t max_conns = 0;
  std::string nats;                       // NATS URLs; empty: a server of its own
  std::string nats_creds;                 // credentials file for NATS
  std::string nats_prefix = "murmurino";  // of every subject used, and of the aliases bucket
  // Operations: the admin endpoints' address (empty: none), the least level logged, and the
  // reverse proxies whose X-Forwarded-For is believed (comma-separated addresses or ranges).
  std::string metrics_listen;
  std::string log_level = "info";
  std::string trusted_proxy;
  // Room history: messages kept per room (0: none), their age, where, and all rooms' bytes.
  std::size_t history = 100;
  std::chrono::seconds history_age = std::chrono::days(7);
  std::string history_file;  // empty: the default path; "memory": not on disk
  std::uint64_t history_max_bytes = std::uint64_t{256} << 20;
  bool help = false;
};

// Parses the command line (without the program name). Flags take one or two dashes and a
// value either attached with "=" or as the next argument. The error text is one line.
common::Result<Options> ParseOptions(const std::vector<std::string>& args);

std::string Usage();

struct ListenAddress {
  std::string host;  // without brackets
  std::uint16_t port = 0;
};
// "host:port", "[v6]:port", or a bare port on 127.0.0.1.
common::Result<ListenAddress> ParseListen(const std::string& text);

}  // namespace server::config
