#include "server/cluster/nats_bus.hpp"

#include <fmt/format.h>
#include <nats/nats.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "common/comma_list.hpp"
#include "server/cluster/claims.hpp"
#include "server/cluster/inbox.hpp"
#include "server/cluster/nats_dial.hpp"
#include "server/cluster/worker.hpp"
#include "server/config/limits.hpp"

namespace server::cluster {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

const std::int64_t kRequestWaitMs = millis(limits::kNatsRequest);

// A bound that still holds two of the largest messages NATS carries.
std::size_t atLeastTwo(std::size_t bound, std::size_t max_payload) {
  return std::max(bound, 2 * (max_payload + 1024));
}

int len(std::string_view s) {
  return static_cast<int>(s.size());
}

std::string entryValue(kvEntry* e) {
  return std::string(static_cast<const char*>(kvEntry_Value(e)),
                     static_cast<std::size_t>(kvEntry_ValueLen(e)));
}

// The aliases bucket through libnats; on the bucket worker only.
class NatsStore final : public Store {
 public:
  NatsStore(jsCtx* js, kvStore* kv, std::string subjects)
      : js_(js), kv_(kv), subjects_(std::move(subjects)) {}

  bool Create(const std::string& key, std::string_view value, std::uint64_t& revision) override {
    return kvStore_Create(&revision, kv_, key.c_str(), value.data(), len(value)) == NATS_OK;
  }
  bool Update(const std::string& key, std::string_view value, std::uint64_t last,
              std::uint64_t& revision) override {
    return kvStore_Update(&revision, kv_, key.c_str(), value.data(), len(value), last) == NATS_OK;
  }
  // What kvStore_Delete sends, with the revision it must still be at: JetStream refuses it
  // when anything was written to the key since.
  bool Delete(const std::string& key, std::uint64_t last) override {
    if (last == 0) return false;  // 0 would mean "whatever it holds"
    natsMsg* msg = nullptr;
    const std::string subject = subjects_ + key;
    natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, nullptr, 0);
    if (s == NATS_OK) s = natsMsgHeader_Set(msg, "KV-Operation", "DEL");
    if (s == NATS_OK) {
      jsPubOptions po;
      jsPubOptions_Init(&po);
      po.ExpectLastSubjectSeq = last;
      po.MaxWait = kRequestWaitMs;
      jsPubAck* ack = nullptr;
      jsErrCode code = static_cast<jsErrCode>(0);
      s = js_PublishMsg(&ack, js_, msg, &po, &code);
      jsPubAck_Destroy(ack);
    }
    natsMsg_Destroy(msg);
    return s == NATS_OK;
  }
  Found Get(const std::string& key, std::string& value, std::uint64_t& revision) override {
    kvEntry* e = nullptr;
    const natsStatus s = kvStore_Get(&e, kv_, key.c_str());
    if (s == NATS_NOT_FOUND) return Found::kNo;
    if (s != NATS_OK) return Found::kUnknown;
    value = entryValue(e);
    revision = kvEntry_Revision(e);
    kvEntry_Destroy(e);
    return Found::kYes;
  }
  ~NatsStore() override {
    // Only once the connection is closed (see NatsBus::destroyRetired).
    for (const auto& r : retired_) kvWatcher_Destroy(r.second);
  }

  Entries List(const std::string& prefix) override {
    // A watcher's subscription keeps receiving the bucket's updates until it is stopped: it
    // is destroyed a grace later, like a room's subscription.
    const auto now = Clock::now();
    std::erase_if(retired_, [now](const auto& r) {
      if (now < r.first) return false;
      kvWatcher_Destroy(r.second);
      return true;
    });
    Entries out;
    kvWatchOptions wo;
    kvWatchOptions_Init(&wo);
    wo.IgnoreDeletes = true;
    kvWatcher* w = nullptr;
    const std::string filter = prefix + ".*";
    if (kvStore_Watch(&w, kv_, filter.c_str(), &wo) != NATS_OK) return out;
    for (;;) {
      kvEntry* e = nullptr;
      // A null entry marks the end of what the bucket holds now.
      if (kvWatcher_Next(&e, w, kRequestWaitMs) != NATS_OK || e == nullptr) break;
      out.emplace_back(kvEntry_Key(e), entryValue(e));
      kvEntry_Destroy(e);
    }
    kvWatcher_Stop(w);
    retired_.emplace_back(now + limits::kNatsRetiredGrace, w);
    return out;
  }

 private:
  jsCtx* js_;
  kvStore* kv_;
  std::string subjects_;                                           // "$KV.<bucket>."
  std::vector<std::pair<Clock::time_point, kvWatcher*>> retired_;  // stopped watchers
};

}  // namespace

struct NatsBus::Native {
  natsConnection* conn = nullptr;
  jsCtx* js = nullptr;
  kvStore* kv = nullptr;
  std::unique_ptr<NatsStore> store;
  int pending_bytes = 0;
  // On the publisher thread; once it stopped, on the closing one.
  natsSubscription* heartbeats = nullptr;
  std::map<std::string, natsSubscription*> rooms;  // by room token
  // Unsubscribed, destroyed once the grace is over (see destroyRetired).
  struct Retired {
    Clock::time_point after;
    natsSubscription* sub;
  };
  std::vector<Retired> retired;
  std::unique_ptr<Inbox> inbox;
  std::unique_ptr<Worker> publisher;  // publishes and (un)subscribes, in the order asked
  std::unique_ptr<Worker> bucket;     // requests to the bucket
};

// What libnats's callbacks reach, on its threads.
struct NatsBus::Hooks {
  std::mutex mu;
  std::condition_variable cv;
  Inbox* inbox = nullptr;  // from Open until closed
  std::string room_prefix;
  Post post;
  std::weak_ptr<Handlers> handlers;
  int live_subscriptions = 0;  // whose message callback may still run
  bool closed = false;         // libnats closed the connection: no connection callback follows
  std::map<natsSubscription*, std::int64_t> dropped;  // as libnats last counted them

  static void message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* h = static_cast<Hooks*>(closure);
    Inbox::Message m;
    const std::string_view subject = natsMsg_GetSubject(msg);
    if (subject.starts_with(h->room_prefix))
      m.room_token = subject.substr(h->room_prefix.size());
    else
      m.heartbeat = true;
    const int n = natsMsg_GetDataLength(msg);
    if (n > 0) m.payload.assign(natsMsg_GetData(msg), static_cast<std::size_t>(n));
    natsMsg_Destroy(msg);
    std::lock_guard lock(h->mu);
    if (h->inbox != nullptr) h->inbox->Push(std::move(m));
  }
  static void disconnected(natsConnection*, void* closure) {
    static_cast<Hooks*>(closure)->tell(&Handlers::lost);
  }
  static void reconnected(natsConnection*, void* closure) {
    static_cast<Hooks*>(closure)->tell(&Handlers::recovered);
  }
  static void closedDown(natsConnection*, void* closure) {
    auto* h = static_cast<Hooks*>(closure);
    std::lock_guard lock(h->mu);
    h->closed = true;
    h->cv.notify_all();
  }
  static void completed(void* closure) {
    auto* h = static_cast<Hooks*>(closure);
    std::lock_guard lock(h->mu);
    --h->live_subscriptions;
    h->cv.notify_all();
  }
  // libnats dropped messages its subscription held beyond the pending limits.
  static void failed(natsConnection*, natsSubscription* sub, natsStatus err, void* closure) {
    if (err != NATS_SLOW_CONSUMER || sub == nullptr) return;
    auto* h = static_cast<Hooks*>(closure);
    std::int64_t total = 0;
    natsSubscription_GetDropped(sub, &total);
    std::lock_guard lock(h->mu);
    std::int64_t& seen = h->dropped[sub];
    const std::int64_t lost = std::max<std::int64_t>(total - seen, 1);
    seen = std::max(seen, total);
    if (h->inbox != nullptr) h->inbox->Lost(static_cast<std::uint64_t>(lost));
  }

  // Subscribes with the bus's pending limits; null when the connection is closed for good.
  natsSubscription* subscribe(natsConnection* conn, int pending_bytes, const std::string& subject) {
    natsSubscription* sub = nullptr;
    if (natsConnection_Subscribe(&sub, conn, subject.c_str(), &message, this) != NATS_OK)
      return nullptr;
    natsSubscription_SetPendingLimits(sub, limits::kNatsPendingMessages, pending_bytes);
    {
      std::lock_guard lock(mu);
      ++live_subscriptions;
    }
    if (natsSubscription_SetOnCompleteCB(sub, &completed, this) != NATS_OK) {
      std::lock_guard lock(mu);
      --live_subscriptions;
    }
    return sub;
  }

  void tell(std::function<void()> Handlers::*which) {
    post([weak = handlers, which] {
      const auto h = weak.lock();
      if (h && *h.*which) (*h.*which)();
    });
  }
};

std::string NatsAddress(std::string_view urls) {
  std::string out;
  for (const auto& url : common::SplitCommaList(urls)) {
    std::string_view u = url;
    if (const auto scheme = u.find("://"); scheme != std::string_view::npos)
      u.remove_prefix(scheme + 3);
    if (const auto at = u.rfind('@'); at != std::string_view::npos) u.remove_prefix(at + 1);
    if (const auto slash = u.find('/'); slash != std::string_view::npos) u = u.substr(0, slash);
    if (!out.empty()) out += ',';
    out += u;
  }
  return out;
}

common::Result<std::unique_ptr<NatsBus>> NatsBus::Connect(const NatsSettings& settings, Post post) {
  std::unique_ptr<NatsBus> bus(new NatsBus());
  Native& n = *(bus->n_ = std::make_unique<Native>());
  bus->post_ = post;
  bus->handlers_ = std::make_shared<Handlers>();
  bus->address_ = NatsAddress(settings.urls);
  bus->heartbeat_subject_ = settings.prefix + ".hb";
  bus->room_prefix_ = settings.prefix + ".room.";
  Hooks* hooks = bus->hooks_ = new Hooks();
  hooks->room_prefix = bus->room_prefix_;
  hooks->post = std::move(post);
  hooks->handlers = bus->handlers_;
  // What the bus's connection needs beyond what every connection of ours has.
  const auto options = [hooks](natsOptions* opts) {
    // Our own messages are delivered here directly, never back through NATS.
    natsStatus s = natsOptions_SetNoEcho(opts, true);
    // One delivery thread for every subscription: a thread per room would not scale, and
    // one keeps each room's messages in the order NATS delivered them.
    if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(opts, true);
    // A server that stopped reading (a stopped process) fails writes within the deadline,
    // instead of holding the publisher thread, and with it the connection's lock, for as long
    // as it stays so.
    if (s == NATS_OK) s = natsOptions_SetWriteDeadline(opts, millis(limits::kNatsWriteDeadline));
    if (s == NATS_OK)
      s = natsOptions_SetReconnectBufSize(opts, static_cast<int>(limits::kNatsReconnectBuffer));
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, &Hooks::disconnected, hooks);
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, &Hooks::reconnected, hooks);
    if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, &Hooks::closedDown, hooks);
    if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, &Hooks::failed, hooks);
    return s;
  };
  const NatsDial dial{settings.urls, settings.creds, "murmurino-server", options};
  if (auto connected =
          DialNats(dial, kRequestWaitMs, fmt::format("cannot connect to NATS at {}", bus->address_),
                   n.conn, n.js);
      !connected)
    return std::unexpected(connected.error());
  const auto max_payload = natsConnection_GetMaxPayload(n.conn);
  bus->max_payload_ = max_payload > 0 ? static_cast<std::size_t>(max_payload) : 0;
  n.pending_bytes = static_cast<int>(
      std::min<std::size_t>(atLeastTwo(limits::kNatsPendingBytes, bus->max_payload_),
                            static_cast<std::size_t>(std::numeric_limits<int>::max())));

  const std::string bucket = settings.prefix + "-aliases";
  kvConfig kc;
  kvConfig_Init(&kc);
  kc.Bucket = bucket.c_str();
  kc.Description = "murmurino-server: who holds which alias in which room";
  kc.History = 1;
  // In nanoseconds, as the stream's MaxAge it becomes.
  kc.TTL = std::chrono::duration_cast<std::chrono::nanoseconds>(settings.alias_ttl).count();
  natsStatus s = js_CreateKeyValue(&n.kv, n.js, &kc);
  std::string why;
  if (s != NATS_OK) {
    // JetStream's own words, which name no credentials ("stream name already in use", ...).
    natsStatus last = NATS_OK;
    why = nats_GetLastError(&last);
    // Made already by another instance, perhaps with other settings: use it as it is.
    s = js_KeyValue(&n.kv, n.js, bucket.c_str());
  }
  if (s != NATS_OK)
    return common::Fail(
        fmt::format("cannot connect to NATS at {}: cannot make the bucket {} "
                    "(is JetStream on?): {}",
                    bus->address_, bucket, why.empty() ? NatsStatusText(s) : why));
  n.store = std::make_unique<NatsStore>(n.js, n.kv, "$KV." + bucket + ".");
  n.publisher = std::make_unique<Worker>(
      Worker::Limits{limits::kOutboxMessages, atLeastTwo(limits::kOutboxBytes, bus->max_payload_)});
  n.bucket = std::make_unique<Worker>(
      Worker::Limits{limits::kBucketQueue, std::numeric_limits<std::size_t>::max()});
  return bus;
}

NatsBus::~NatsBus() {
  Close();
}

void NatsBus::Open(Handlers handlers) {
  *handlers_ = std::move(handlers);
  Handlers* h = handlers_.get();
  n_->inbox = std::make_unique<Inbox>(
      Inbox::Limits{limits::kInboxMessages, atLeastTwo(limits::kInboxBytes, max_payload_),
                    limits::kInboxBatch, limits::kInboxBatchBytes},
      post_,
      Inbox::Sink{[h](Inbox::Message& m) {
                    if (m.heartbeat)
                      h->heartbeat(std::move(m.payload));
                    else
                      h->room_event(std::move(m.room_token), std::move(m.payload));
                  },
                  [h](std::uint64_t total) { h->missed(total); }});
  {
    std::lock_guard lock(hooks_->mu);
    hooks_->inbox = n_->inbox.get();
  }
  n_->publisher->PushAlways([n = n_.get(), hooks = hooks_, subject = heartbeat_subject_] {
    n->heartbeats = hooks->subscribe(n->conn, n->pending_bytes, subject);
  });
}

void NatsBus::post(std::function<void()> f) {
  post_([weak = std::weak_ptr<Handlers>(handlers_), f = std::move(f)] {
    if (!weak.expired()) f();
  });
}

void NatsBus::Subscribe(const std::string& token) {
  n_->publisher->PushAlways([n = n_.get(), hooks = hooks_, token, subject = room_prefix_ + token] {
    if (n->rooms.count(token) != 0) return;
    // Fails only when the connection is closed for good; the room then stays local.
    if (auto* sub = hooks->subscribe(n->conn, n->pending_bytes, subject)) n->rooms[token] = sub;
    destroyRetired(*n, *hooks, Clock::now());
  });
}

void NatsBus::Unsubscribe(const std::string& token) {
  n_->publisher->PushAlways([n = n_.get(), hooks = hooks_, token] {
    const auto it = n->rooms.find(token);
    if (it == n->rooms.end()) return;
    natsSubscription_Unsubscribe(it->second);
    n->retired.push_back({Clock::now() + limits::kNatsRetiredGrace, it->second});
    n->rooms.erase(it);
    destroyRetired(*n, *hooks, Clock::now());
  });
}

// libnats before 3.6 looks a subscription up for an arriving message and only then takes the
// subscription's lock: a subscription destroyed in between is freed under its reading thread,
// which then corrupts the heap. An unsubscribed one is no longer looked up, so it is destroyed
// only once that thread has long moved on.
void NatsBus::destroyRetired(Native& n, Hooks& hooks, Clock::time_point now) {
  std::erase_if(n.retired, [&](const Native::Retired& r) {
    if (now < r.after) return false;
    natsSubscription_Destroy(r.sub);
    std::lock_guard lock(hooks.mu);
    hooks.dropped.erase(r.sub);
    return true;
  });
}

bool NatsBus::PublishRoom(const std::string& token, std::string payload) {
  return publish(room_prefix_ + token, std::move(payload));
}

bool NatsBus::PublishHeartbeat(std::string payload) {
  return publish(heartbeat_subject_, std::move(payload));
}

bool NatsBus::publish(std::string subject, std::string payload) {
  const std::size_t bytes = subject.size() + payload.size();
  // Queued by the library while reconnecting; lost when it stays down too long.
  return n_->publisher->Push(
      [conn = n_->conn, subject = std::move(subject), payload = std::move(payload)] {
        natsConnection_Publish(conn, subject.c_str(), payload.data(), len(payload));
      },
      bytes);
}

void NatsBus::Claim(std::string key, std::string value, std::optional<std::string> snapshot_room,
                    std::function<void(ClaimOutcome)> done) {
  auto answer = std::make_shared<std::function<void(ClaimOutcome)>>(std::move(done));
  const bool fresh = snapshot_room.has_value();
  auto claim = [this, answer, key = std::move(key), value = std::move(value),
                snapshot_room = std::move(snapshot_room), since = Clock::now()] {
    ClaimOutcome out;
    if (Clock::now() - since < limits::kClaimQueueWait)
      out = ClaimKey(*n_->store, key, value, snapshot_room);
    post([answer, out = std::move(out)]() mutable { (*answer)(std::move(out)); });
  };
  const auto queue = [this, answer](std::function<void()> task) {
    if (!n_->bucket->Push(std::move(task))) post([answer] { (*answer)(ClaimOutcome{}); });
  };
  if (!fresh) return queue(std::move(claim));
  // The room's first member here: its subscription was just queued for the publisher thread.
  // Passing through that thread puts the SUB on the connection ahead of the claim's request,
  // so NATS has it before the claim is answered, and the newcomer's replay, asked after that,
  // misses nothing that does not reach it live.
  n_->publisher->PushAlways(
      [queue, claim = std::move(claim)]() mutable { queue(std::move(claim)); });
}

void NatsBus::Release(Held held) {
  // When the queue is full, the claim expires by itself.
  n_->bucket->Push([store = n_->store.get(), held = std::move(held)] { ReleaseKey(*store, held); });
}

void NatsBus::Refresh(std::vector<Held> held, std::function<void(std::vector<Held>)> done) {
  auto answer = std::make_shared<std::function<void(std::vector<Held>)>>(std::move(done));
  auto unchanged = std::make_shared<std::vector<Held>>(std::move(held));
  const bool queued = n_->bucket->Push([this, answer, unchanged] {
    std::vector<Held> all = *unchanged;
    RefreshKeys(*n_->store, all);
    post([answer, all = std::move(all)]() mutable { (*answer)(std::move(all)); });
  });
  if (!queued) post([answer, unchanged] { (*answer)(*unchanged); });
}

void NatsBus::Close() {
  if (closed_) return;
  closed_ = true;
  Native& n = *n_;
  // Leaves, releases and the last room events still go out, for a short while at most.
  const auto by = Clock::now() + limits::kNatsDrain;
  if (n.publisher) n.publisher->Stop(by);
  if (n.bucket) n.bucket->Stop(by);
  bool let_go = true;
  if (n.conn != nullptr) {
    natsConnection_FlushTimeout(n.conn, 1000);
    // This connection only: the library and its other connections stay as they are.
    natsConnection_Close(n.conn);
    std::unique_lock lock(hooks_->mu);
    let_go = hooks_->cv.wait_for(lock, std::chrono::seconds(2),
                                 [h = hooks_] { return h->closed && h->live_subscriptions <= 0; });
    hooks_->inbox = nullptr;
  }
  for (auto& [token, sub] : n.rooms) natsSubscription_Destroy(sub);
  n.rooms.clear();
  // The connection is closed and its reading thread gone: no grace is needed any more.
  destroyRetired(n, *hooks_, Clock::time_point::max());
  if (n.heartbeats != nullptr) natsSubscription_Destroy(n.heartbeats);
  n.store.reset();
  if (n.kv != nullptr) kvStore_Destroy(n.kv);
  if (n.js != nullptr) jsCtx_Destroy(n.js);
  if (n.conn != nullptr) natsConnection_Destroy(n.conn);
  n.inbox.reset();
  handlers_.reset();
  // libnats did not confirm in time that none of its callbacks runs any more: what they
  // reach stays, a few bytes, rather than be freed under them.
  if (let_go) delete hooks_;
  hooks_ = nullptr;
}

}  // namespace server::cluster
