/*
 * Turns a comma-separated list of URLs into an open NATS connection and its JetStream context.
 * Options are set in a chain that stops at the first failure, the caller's own last, so that they
 * can override those set here. The caller owns conn and js even on failure: when the JetStream
 * step fails, conn is already open.
 */
#include "server/cluster/nats_dial.hpp"

#include <fmt/format.h>

#include <vector>

#include "common/comma_list.hpp"

namespace server::cluster {

std::string NatsStatusText(natsStatus s) {
  return natsStatus_GetText(s);
}

common::Result<void> DialNats(const NatsDial& dial, std::int64_t request_wait_ms,
                              std::string_view failing, natsConnection*& conn, jsCtx*& js) {
  const auto fail = [&](std::string_view what, natsStatus s) {
    return common::Fail(fmt::format("{}: {}: {}", failing, what, NatsStatusText(s)));
  };
  const auto urls = common::SplitCommaList(dial.urls);
  if (urls.empty()) return common::Fail("--nats: no URL given");
  // These pointers borrow the strings in urls, which must stay unchanged while they are used.
  std::vector<const char*> servers;
  for (const auto& u : urls) servers.push_back(u.c_str());

  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK)
    s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetName(opts, dial.name.c_str());
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 5000);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 500);
  if (s == NATS_OK) s = natsOptions_SetReconnectJitter(opts, 500, 1000);
  // With a ping every 4 s and 2 allowed unanswered, a silent server is given up after about 12 s.
  if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, 4000);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts, 2);
  if (s == NATS_OK && !dial.creds.empty())
    s = natsOptions_SetUserCredentialsFromFiles(opts, dial.creds.c_str(), nullptr);
  if (s == NATS_OK && dial.more) s = dial.more(opts);
  if (s != NATS_OK) {
    natsOptions_Destroy(opts);
    return fail("bad settings", s);
  }
  s = natsConnection_Connect(&conn, opts);
  // The connection holds its own copy of the options, so they are freed whether or not it
  // connected.
  natsOptions_Destroy(opts);
  if (s != NATS_OK) return fail("connect", s);
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = request_wait_ms;
  s = natsConnection_JetStream(&js, conn, &jo);
  if (s != NATS_OK) return fail("JetStream", s);
  return {};
}

}  // namespace server::cluster
