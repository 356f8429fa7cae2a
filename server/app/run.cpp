// The server's wiring: the rooms, the cluster, the listener, signals and the order of shutdown.
#include "server/app/run.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>

#include "server/app/cluster_bridge.hpp"
#include "server/app/history_wiring.hpp"
#include "server/chat/admission.hpp"
#include "server/chat/hub.hpp"
#include "server/cluster/cluster.hpp"
#include "server/cluster/codec.hpp"
#include "server/cluster/nats_bus.hpp"
#include "server/config/limits.hpp"
#include "server/conn/listener.hpp"
#include "server/conn/session.hpp"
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

}  // namespace

common::Result<void> Run(const config::Options& given,
                         const std::optional<config::Identity>& identity) {
  const auto where = config::ParseListen(given.listen);
  if (!where) return std::unexpected(where.error());
  config::Options options = given;

  chat::Hub hub(options.max_alias);
  chat::Admission admission(hub, options.max_conns_per_addr, options.max_joins_per_minute);
  conn::Services services{connectionSettings(options), hub, admission};
  // Room history: made once the io_context is there, closed before it goes (see below).
  std::unique_ptr<HistoryWiring> history;
  // Declared after everything the connections use: after a forced stop their handlers are
  // still queued, and destroying the io_context destroys the connections, which then leave
  // their rooms and the state they share.
  asio::io_context io(1);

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
    cluster = std::make_unique<cluster::Cluster>(options, hub, std::move(*bus));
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

  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::steady_timer give_up(io);
  std::function<void(error_code, int)> on_signal = [&](error_code sec, int) {
    if (sec) return;
    if (admission.Closed()) return io.stop();  // a second signal: leave at once
    admission.Close();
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

  // Runs until the last connection has ended after a signal (the signal wait above is
  // cancelled once nothing else is left).
  for (;;) {
    io.run_one();
    if (io.stopped()) break;
    if (admission.Closed() && services.open.empty()) {
      signals.cancel();
      give_up.cancel();
      tick.cancel();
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
  if (bridge) {
    hub.Unsubscribe(&*bridge);
    admission.SetClaims(nullptr);
    hub.SetRemote(nullptr);
  }
  return {};
}

}  // namespace server::app
