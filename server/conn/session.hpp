#pragma once

#include <array>
#include <boost/asio/basic_waitable_timer.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "server/chat/admission.hpp"
#include "server/chat/hub.hpp"
#include "server/conn/connection.hpp"
#include "server/conn/observer.hpp"
#include "server/conn/replays.hpp"
#include "server/conn/transport.hpp"
#include "server/history/replay_merge.hpp"

namespace server::ops {
class Logger;
}  // namespace server::ops

namespace server::conn {

class Session;

// What the connections of one server use. One thread runs everything: nothing here is locked.
struct Services {
  Settings settings;
  chat::Hub& hub;
  chat::Admission& admission;
  std::unordered_set<Session*> open{};  // every connection not yet destroyed
  // Operations: who hears of connections' events, which proxies are believed, where lines
  // are logged. Each may be null.
  Observer* observer = nullptr;
  const ProxyTrust* proxies = nullptr;
  const ops::Logger* log = nullptr;
  Replays* replays = nullptr;  // room history; null when off
};

// The Asio side of one client connection: performs what its Connection asks (timers, reads,
// writes, the end) and reports back; asks the rooms on its behalf. Lives as long as an
// operation of its own is pending.
class Session final : public chat::Member, public std::enable_shared_from_this<Session> {
 public:
  // `arrived`: admission has counted the connection under `addr`; false for one through a
  // trusted proxy, counted under its client's address once the request names it.
  Session(Services& services, std::unique_ptr<Transport> transport, std::string addr,
          bool arrived = true);
  ~Session() override;

  void Start();
  void Deliver(const wire::SharedFrame& frame) override;
  void DeliverSaid(const wire::SharedFrame& frame, const chat::Stamp& stamp) override;
  // The server is stopping: close with 1001, or drop a connection still in its handshake.
  void Shutdown();

 private:
  void perform();
  void request(const wire::Admit& admit);
  bool join(const wire::JoinQuery& query, const std::string& key);
  void depart();
  void arm(Timer t, Clock::duration after);
  void cancel(Timer t);
  void read();
  void write(std::vector<wire::SharedFrame> frames);
  void end(Actions::End how);
  void observe(const Actions& a);
  // Room history for a newcomer: what the room kept, then what it delivered meanwhile.
  void startReplay(const std::string& room);
  void merged(std::vector<history::ReplayMerge<wire::SharedFrame>::Out> out);
  void queue(const wire::SharedFrame& frame);

  Services& services_;
  std::unique_ptr<Transport> transport_;
  chat::Guest guest_;
  Connection conn_;
  // Made when armed, gone when cancelled: an idle member holds only its keep-alive's.
  using SessionTimer =
      boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, IoExecutor>;
  std::array<std::unique_ptr<SessionTimer>, kTimers> timers_;
  std::array<unsigned, kTimers> armed_{};   // the arming a firing belongs to
  std::vector<wire::SharedFrame> writing_;  // the write in flight
  bool joined_ = false;                     // seated in the Hub
  bool closed_ = false;
  bool performing_ = false;
  bool flush_posted_ = false;
  bool arrived_ = true;         // counted by admission under guest_.addr
  std::optional<bool> opened_;  // seated, in pipe mode or not: for the observer
  // While set, the room's frames go through it (see history::ReplayMerge).
  std::unique_ptr<history::ReplayMerge<wire::SharedFrame>> replay_;
  std::unique_ptr<SessionTimer> replay_timer_;  // only while replaying
};

}  // namespace server::conn
