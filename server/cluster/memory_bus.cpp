/*
 * Connects several buses inside one process, with a bucket in memory and a clock that moves only
 * through Advance. A room message goes straight into the inbox of every other open, reachable bus
 * subscribed to it, a heartbeat into those of all such buses; handing it to the handlers, like
 * answering claims and refreshes, waits in `tasks_` until Run gets to it. Cut, Restore and Kill
 * act through flags on the Endpoint that are read again when queued work runs, so they also affect
 * work queued earlier.
 */
#include "server/cluster/memory_bus.hpp"

#include <set>

#include "server/cluster/claims.hpp"

namespace server::cluster {

// Shared by the bus and its bucket work; the network and posted callbacks refer to it weakly.
struct MemoryNetwork::Endpoint {
  bool open = false;  // between Open() and Close(): its handlers may run
  bool cut = false;
  bool killed = false;
  std::set<std::string> rooms;
  Bus::Handlers handlers;
  std::unique_ptr<Inbox> inbox;

  bool reachable() const { return !cut && !killed; }
};

namespace {

// The bucket as one bus sees it: out of reach while the bus is cut off.
class View final : public Store {
 public:
  // Reachability is fixed for the life of the view, so one claim or release is never cut off
  // halfway.
  View(MemoryStore& store, bool reachable) : store_(store), reachable_(reachable) {}
  bool Create(const std::string& key, std::string_view value, std::uint64_t& revision) override {
    return reachable_ && store_.Create(key, value, revision);
  }
  bool Update(const std::string& key, std::string_view value, std::uint64_t last,
              std::uint64_t& revision) override {
    return reachable_ && store_.Update(key, value, last, revision);
  }
  bool Delete(const std::string& key, std::uint64_t last) override {
    return reachable_ && store_.Delete(key, last);
  }
  Found Get(const std::string& key, std::string& value, std::uint64_t& revision) override {
    // Unknown rather than absent: a cut-off bus cannot tell whether the key exists.
    return reachable_ ? store_.Get(key, value, revision) : Found::kUnknown;
  }
  Entries List(const std::string& prefix) override {
    return reachable_ ? store_.List(prefix) : Entries{};
  }

 private:
  MemoryStore& store_;
  bool reachable_;
};

}  // namespace

class MemoryNetwork::MemoryBus final : public Bus {
 public:
  MemoryBus(MemoryNetwork& net, std::shared_ptr<Endpoint> ep) : net_(net), ep_(std::move(ep)) {}
  ~MemoryBus() override { Close(); }

  const std::shared_ptr<Endpoint>& endpoint() const { return ep_; }

  void Open(Handlers handlers) override {
    ep_->handlers = std::move(handlers);
    ep_->open = true;
    // A raw pointer is enough for the sink, as the endpoint owns the inbox; a shared one would
    // make the two keep each other alive.
    Endpoint* ep = ep_.get();
    ep_->inbox = std::make_unique<Inbox>(
        net_.settings_.inbox,
        [net = &net_, weak = std::weak_ptr<Endpoint>(ep_)](std::function<void()> f) {
          if (const auto e = weak.lock()) net->post(e, std::move(f));
        },
        Inbox::Sink{[ep](Inbox::Message& m) {
                      if (m.heartbeat)
                        ep->handlers.heartbeat(std::move(m.payload));
                      else
                        ep->handlers.room_event(std::move(m.room_token), std::move(m.payload));
                    },
                    [ep](std::uint64_t total) { ep->handlers.missed(total); }});
  }
  const std::string& Address() const override { return net_.address_; }
  std::size_t MaxPayload() const override { return net_.settings_.max_payload; }

  void Subscribe(const std::string& token) override { ep_->rooms.insert(token); }
  void Unsubscribe(const std::string& token) override { ep_->rooms.erase(token); }
  // True also while cut off: deliver then drops the message without telling the sender.
  bool PublishRoom(const std::string& token, std::string payload) override {
    net_.deliver(ep_.get(), false, token, payload);
    return true;
  }
  bool PublishHeartbeat(std::string payload) override {
    net_.deliver(ep_.get(), true, {}, payload);
    return true;
  }

  void Claim(std::string key, std::string value, std::optional<std::string> snapshot_room,
             std::function<void(ClaimOutcome)> done) override {
    // The bucket's part runs also after this bus closed, as a queued request to NATS does.
    net_.work([net = &net_, ep = ep_, key = std::move(key), value = std::move(value),
               snapshot_room = std::move(snapshot_room), done = std::move(done)]() mutable {
      // Read when the work runs, so a Cut made after the call still counts. The answer goes
      // through post, which drops it once the bus is closed or killed.
      View view(net->store_, ep->reachable());
      auto out = ClaimKey(view, key, value, snapshot_room);
      net->post(ep,
                [done = std::move(done), out = std::move(out)]() mutable { done(std::move(out)); });
    });
  }
  void Release(Held held) override {
    net_.work([net = &net_, ep = ep_, held = std::move(held)] {
      View view(net->store_, ep->reachable());
      ReleaseKey(view, held);
    });
  }
  void Refresh(std::vector<Held> held, std::function<void(std::vector<Held>)> done) override {
    net_.work([net = &net_, ep = ep_, held = std::move(held), done = std::move(done)]() mutable {
      View view(net->store_, ep->reachable());
      RefreshKeys(view, held);
      net->post(ep, [done = std::move(done), held = std::move(held)]() mutable {
        done(std::move(held));
      });
    });
  }

  void Close() override {
    ep_->open = false;
    ep_->rooms.clear();
    // Goes before the handlers, which the inbox's sink calls.
    ep_->inbox.reset();
    ep_->handlers = {};
  }

 private:
  MemoryNetwork& net_;
  std::shared_ptr<Endpoint> ep_;
};

// The clock starts an hour past its epoch, so a default time point already lies in the past, and
// the store is given the same time.
MemoryNetwork::MemoryNetwork(Settings settings)
    : settings_(settings), now_(Clock::time_point{} + std::chrono::hours(1)), store_(settings.ttl) {
  store_.SetNow(now_);
}

MemoryNetwork::~MemoryNetwork() = default;

std::unique_ptr<Bus> MemoryNetwork::Connect() {
  auto ep = std::make_shared<Endpoint>();
  endpoints_.push_back(ep);
  return std::make_unique<MemoryBus>(*this, std::move(ep));
}

std::size_t MemoryNetwork::Run(std::size_t most) {
  std::size_t ran = 0;
  while (!tasks_.empty() && ran < most) {
    // Taken off the queue before it runs, since a task may append others. `most` bounds a run
    // whose tasks keep adding more: with three queued and a `most` of 2, one stays.
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    task();
    ++ran;
  }
  return ran;
}

void MemoryNetwork::Advance(Clock::duration by) {
  now_ += by;
  store_.SetNow(now_);
}

void MemoryNetwork::post(const std::shared_ptr<Endpoint>& to, std::function<void()> f) {
  tasks_.push_back([weak = std::weak_ptr<Endpoint>(to), f = std::move(f)] {
    const auto ep = weak.lock();
    // Checked when the callback runs, not when it is posted. `cut` does not stop it: the lost
    // handler has to arrive while the bus is cut off.
    if (ep && ep->open && !ep->killed) f();
  });
}

void MemoryNetwork::deliver(const Endpoint* from, bool heartbeat, const std::string& token,
                            const std::string& payload) {
  // A null sender means a message from outside the buses, as in the network's own PublishRoom; it
  // skips no one as the sender.
  if (from != nullptr && !from->reachable()) return;
  for (const auto& weak : endpoints_) {
    const auto ep = weak.lock();
    // As NATS with no echo: never back to the sender.
    if (!ep || ep.get() == from || !ep->open || !ep->reachable()) continue;
    if (!heartbeat && ep->rooms.count(token) == 0) continue;
    ep->inbox->Push({heartbeat, token, payload});
  }
}

// The cast is unchecked, so the bus must be one that Connect made.
std::shared_ptr<MemoryNetwork::Endpoint> MemoryNetwork::endpointOf(const Bus& bus) const {
  return static_cast<const MemoryBus&>(bus).endpoint();
}

void MemoryNetwork::Cut(const Bus& bus) {
  const auto ep = endpointOf(bus);
  ep->cut = true;
  post(ep, [e = ep.get()] { e->handlers.lost(); });
}

void MemoryNetwork::Restore(const Bus& bus) {
  const auto ep = endpointOf(bus);
  ep->cut = false;
  post(ep, [e = ep.get()] { e->handlers.recovered(); });
}

// The bus itself is told nothing: from here on its posted callbacks are dropped and its bucket
// work finds the store out of reach. Restore does not undo it.
void MemoryNetwork::Kill(const Bus& bus) {
  endpointOf(bus)->killed = true;
}

void MemoryNetwork::PublishRoom(const std::string& room_token, const std::string& payload) {
  deliver(nullptr, false, room_token, payload);
}

}  // namespace server::cluster
