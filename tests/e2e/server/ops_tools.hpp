#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "server_process.hpp"

// Helpers for the operations tests: the admin port a server reports, its endpoints, and a
// real Prometheus.
namespace servertest {

// The admin port from the server's start line on standard error ("metrics=127.0.0.1:PORT");
// 0 when it does not come.
std::uint16_t AdminPort(const RunningServer& s);

// The status and body of a GET on the admin port; status 0 when nothing came back.
struct AdminAnswer {
  int status = 0;
  std::string body;
};
AdminAnswer AdminGet(std::uint16_t port, std::string_view target);

// The value of one sample in exposition text ("name" or "name{labels}"); -1 when absent.
double Sample(const std::string& text, std::string_view series);

// A port nobody listens on now.
std::uint16_t FreePort();

// The value of an instant query with one result in Prometheus' HTTP API, "" when none.
std::string PrometheusQuery(std::uint16_t web_port, std::string_view query);

}  // namespace servertest
