// The server's wiring: the rooms, the cluster, the listener, signals and the order of shutdown.
#include "server/app/run.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "server/app/cluster_bridge.hpp"
#include "server/app/history_wiring.hpp"
#include "server/app/observed_bus.hpp"
#include "server/app/operations.hpp"
#include "server/chat/admission.hpp"
#include "server/chat/hub.hpp"
#include "server/cluster/cluster.hpp"
#include "server/cluster/codec.hpp"
#include "server/cluster/nats_bus.hpp"
#include "server/config/limits.hpp"
#include "server/conn/listener.hpp"
#include "server/conn/session.hpp"
#include "server/ops/admin_server.hpp"
#include "version/version.hpp"

namespace server::app {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

conn::Settings connectionSettings(const config::Options& options) {
  conn::Settings s;
  s.max_message = options.max_message;
  s.send_queue = options.send_queue;
  s.ping_interval = options.ping_interval;
  s.msg_rate = static_cast<double>(options.msg_rate);
  s.msg_burst = static_cast<double>(options.msg_burst);
  return s;
}

// SIGHUP: the identity read again as at start, for new connections; open ones keep theirs.
// A generated key is only read here, never made: a missing key is an error, not a new identity.
void reloadIdentity(const config::Options& options, conn::Listener& listener,
                    const ops::Logger& log) {
  auto id = [&]() -> common::Result<config::Identity> {
    if (!options.cert.empty()) return config::FileIdentity(options.cert, options.key);
    const auto dir = config::StateDir(options.key_dir);
    if (!dir) return std::unexpected(dir.error());
    const std::string key = *dir + "/key.pem";
    if (::access(key.c_str(), R_OK) != 0)
      return common::Fail("open " + key + ": " + std::strerror(errno));
    return config::GeneratedIdentity(*dir);
  }();
  if (id) {
    if (auto used = listener.Reload(*id); !used) id = std::unexpected(used.error());
  }
  if (!id) {
    log.Error("certificate reload failed, the old key stays in use",
              {{"error", id.error().Message()}});
    return;
  }
  std::printf("key fingerprint %s (key in %s)\n", id->fingerprint.c_str(), id->key_path.c_str());
  std::fflush(stdout);
  log.Info("certificate reloaded", {{"fingerprint", id->fingerprint}, {"key", id->key_path}});
}

}  // namespace

common::Result<void> Run(const config::Options& given,
                         const std::optional<config::Identity>& identity) {
  const auto where = config::ParseListen(given.listen);
  if (!where) return std::unexpected(where.error());
  config::Options options = given;

  chat::Hub hub(options.max_alias);
  chat::Admission admission(hub, options.max_conns_per_addr, options.max_joins_per_minute);
  admission.SetMaxConns(options.max_conns);
  conn::Services services{connectionSettings(options), hub, admission};
  // Operations outlive the io_context: connections report to them until they are destroyed.
  auto made = Operations::Make(options, hub);
  if (!made) return std::unexpected(made.error());
  Operations& operations = **made;
  hub.Subscribe(&operations);
  services.observer = &operations;
  services.proxies = operations.Proxies();
  services.log = &operations.Log();
  // Room history: made once the io_context is there, closed before it goes (see below).
  std::unique_ptr<HistoryWiring> history;
  // Declared after everything the connections use: after a forced stop their handlers are
  // still queued, and destroying the io_context destroys the connections, which then leave
  // their rooms and the state they share.
  asio::io_context io(1);

  // Join and leave notices collected in a storm go out when their second is over.
  asio::steady_timer notices(io);
  hub.SetAlarm([&](chat::Hub::Clock::time_point when) {
    notices.expires_at(when);
    notices.async_wait([&](error_code nec) {
      if (!nec) hub.Flush(chat::Hub::Clock::now());
    });
  });

  auto listener = conn::Listener::Open(io, services, options.listen, *where, identity);
  if (!listener) return std::unexpected(listener.error());

  // Joined before the port is announced: a server that cannot reach the others does not start.
  std::unique_ptr<cluster::Cluster> cluster;
  std::optional<ClusterBridge> bridge;
  asio::steady_timer tick(io);
  std::function<void()> ticking = [&] {
    tick.expires_after(limits::kClusterTick);
    tick.async_wait([&](error_code tec) {
      if (tec) return;
      cluster->Tick(cluster::Cluster::Clock::now());
      ticking();
    });
  };
  if (!options.nats.empty()) {
    auto bus = cluster::NatsBus::Connect(
        {options.nats, options.nats_creds, options.nats_prefix, limits::kAliasTtl},
        [&io](std::function<void()> f) { asio::post(io, std::move(f)); });
    if (!bus) return std::unexpected(bus.error());
    cluster = std::make_unique<cluster::Cluster>(
        options, hub,
        std::make_unique<ObservedBus>(std::move(*bus), operations.Metrics(), operations.Log()));
    bridge.emplace(*cluster);
    hub.Subscribe(&*bridge);
    admission.SetClaims(&*bridge);
    const std::size_t fits = cluster->MaxMessage(options.max_message);
    if (fits < options.max_message) {
      std::printf("murmurino-server: messages limited to %zu bytes, as NATS carries no more\n",
                  fits);
      options.max_message = fits;
      services.settings.max_message = fits;
    }
    ticking();
  }

  {
    // History: a store of its own, or JetStream with --nats. Opened before the port is
    // announced: a history file that cannot be used stops the start.
    HistoryWiring::Where at{[&io](std::function<void()> f) { asio::post(io, std::move(f)); }};
    if (cluster) {
      at.instance = cluster->Instance();
      at.nats_address = cluster->Address();
      at.token = [](std::string_view room) { return cluster::Token(room); };
    }
    at.log = [&operations](std::string text) {
      // The stores say when writing works again; that is news, not another failure.
      if (text.ends_with(" again"))
        operations.Log().Info("history store recovered", {{"detail", text}});
      else
        operations.HistoryError(text);
    };
    auto opened = HistoryWiring::Open(options, std::move(at));
    if (!opened) return std::unexpected(opened.error());
    history = std::move(*opened);
    if (history) {
      hub.SetStamper([h = history.get()] { return h->NextStamp(); });
      hub.Subscribe(history.get());
      services.replays = history.get();
      if (bridge)
        bridge->SetGate(
            [h = history.get()](std::function<void()> relay) { h->AfterStored(std::move(relay)); });
    }
  }

  std::unique_ptr<ops::AdminServer> admin;
  if (!options.metrics_listen.empty()) {
    ops::AdminHandlers handlers;
    handlers.metrics = [&operations, &history, seen = history::Counters{}]() mutable {
      // The store counts on its own threads; the figures catch up when they are read.
      if (history) {
        const history::Counters now = history->Count();
        operations.HistoryWrites(now.stored - seen.stored, now.dropped - seen.dropped);
        seen = now;
      }
      return operations.Metrics().Text();
    };
    handlers.readiness = [&] {
      return ops::Readiness{.nats_lost = bridge && bridge->CutOff(),
                            .full = admission.Full(),
                            .shutting_down = admission.Closed()};
    };
    auto opened = ops::AdminServer::Listen(io, options.metrics_listen, std::move(handlers));
    if (!opened) return std::unexpected(opened.error());
    admin = std::move(*opened);
  }

  // SIGHUP reloads the certificate and key; without TLS it is ignored. Set before the start
  // lines: whoever read them may signal.
  asio::signal_set hangup(io, SIGHUP);
  std::function<void(error_code, int)> on_hangup = [&](error_code hec, int) {
    if (hec) return;
    if (identity) reloadIdentity(options, **listener, operations.Log());
    hangup.async_wait(on_hangup);
  };
  hangup.async_wait(on_hangup);

  (*listener)->Start();

  std::printf("murmurino-server %s listening on %s://%s/ws\n", version::String().c_str(),
              identity ? "wss" : "ws", (*listener)->Where().c_str());
  if (identity)
    std::printf("key fingerprint %s (key in %s)\n", identity->fingerprint.c_str(),
                identity->key_path.c_str());
  if (cluster)
    std::printf("sharing rooms through NATS at %s, subjects under %s.\n",
                cluster->Address().c_str(), options.nats_prefix.c_str());
  if (history)
    std::printf("keeping up to %zu messages per room: %s\n", options.history,
                history->Describe().c_str());
  std::fflush(stdout);
  operations.Log().Info(
      "listening",
      {{"version", version::String()},
       {"addr", fmt::format("{}://{}/ws", identity ? "wss" : "ws", (*listener)->Where())},
       {"fingerprint", identity ? identity->fingerprint : std::string("none")},
       {"metrics", admin ? admin->Address() : std::string("off")},
       {"nats", cluster ? cluster->Address() : std::string("off")},
       {"history", history ? fmt::format("{} per room, {}", options.history, history->Describe())
                           : std::string("off")},
       {"trusted_proxy",
        options.trusted_proxy.empty() ? std::string("none") : options.trusted_proxy},
       {"max_conns", options.max_conns},
       {"max_message", options.max_message},
       {"max_conns_per_addr", options.max_conns_per_addr},
       {"max_joins_per_minute", options.max_joins_per_minute},
       {"msg_rate", options.msg_rate},
       {"msg_burst", options.msg_burst},
       {"send_queue", options.send_queue},
       {"ping_interval", options.ping_interval.count()}});

  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::steady_timer give_up(io);
  std::function<void(error_code, int)> on_signal = [&](error_code sec, int) {
    if (sec) return;
    if (admission.Closed()) return io.stop();  // a second signal: leave at once
    admission.Close();
    if (auto r = operations.Notifier().Stopping(); !r)
      operations.Log().Warn("cannot notify the service manager", {{"error", r.error().Message()}});
    operations.Log().Info("shutting down", {{"connections", services.open.size()}});
    std::printf("murmurino-server: shutting down, closing %zu connections\n", services.open.size());
    std::fflush(stdout);
    (*listener)->Stop();
    conn::ShutdownAll(services);
    give_up.expires_after(limits::kShutdown);
    give_up.async_wait([&](error_code gec) {
      if (!gec) io.stop();
    });
    signals.async_wait(on_signal);
  };
  signals.async_wait(on_signal);
  // Listening, NATS joined, and a SIGTERM from now on is a clean stop: clients can come.
  if (auto r = operations.Notifier().Ready(); !r)
    operations.Log().Warn("cannot notify the service manager", {{"error", r.error().Message()}});

  // Runs until the last connection has ended after a signal (the signal wait above is
  // cancelled once nothing else is left).
  for (;;) {
    io.run_one();
    if (io.stopped()) break;
    if (admission.Closed() && services.open.empty()) {
      signals.cancel();
      hangup.cancel();
      give_up.cancel();
      tick.cancel();
      notices.cancel();
      if (admin) admin->Stop();
      io.run();
      break;
    }
  }
  // What rooms delivered is written before the bus closes; answers still owed are queued on
  // the io_context and dropped with it.
  if (history) {
    hub.Unsubscribe(history.get());
    services.replays = nullptr;
    history->Close();
  }
  // Connections still open after a forced stop end with the io_context, after the cluster.
  hub.SetAlarm({});
  if (bridge) {
    hub.Unsubscribe(&*bridge);
    admission.SetClaims(nullptr);
    hub.SetRemote(nullptr);
  }
  operations.Log().Info("stopped");
  return {};
}

}  // namespace server::app
