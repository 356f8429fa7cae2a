#include "server/cluster/nats_bus.hpp"

#include <fmt/format.h>
#include <nats/nats.h>

#include <map>

namespace server::cluster {

struct NatsLink::Native {
  natsConnection* conn = nullptr;
  jsCtx* js = nullptr;
  kvStore* kv = nullptr;
  natsSubscription* heartbeats = nullptr;
  std::map<std::string, natsSubscription*> rooms;  // by room token; the server's thread only
};

// The C callbacks, with access to the link they were registered with.
struct NatsCallbacks {
  static void message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    const char* data = natsMsg_GetData(msg);
    const int len = natsMsg_GetDataLength(msg);
    std::string payload(data != nullptr ? data : "", static_cast<std::size_t>(len > 0 ? len : 0));
    static_cast<NatsLink*>(closure)->onMessage(natsMsg_GetSubject(msg), std::move(payload));
    natsMsg_Destroy(msg);
  }
  static void disconnected(natsConnection*, void* closure) {
    static_cast<NatsLink*>(closure)->onLost();
  }
  static void reconnected(natsConnection*, void* closure) {
    static_cast<NatsLink*>(closure)->onRecovered();
  }
};

namespace {

// How long a request to JetStream may take before it counts as failed.
constexpr std::int64_t kRequestWaitMs = 2000;
// After the server stopped, how long queued releases may still take.
constexpr auto kDrainTime = std::chrono::seconds(3);

std::vector<std::string> splitUrls(std::string_view urls) {
  std::vector<std::string> out;
  while (!urls.empty()) {
    const auto comma = urls.find(',');
    auto url = urls.substr(0, comma);
    while (!url.empty() && url.front() == ' ') url.remove_prefix(1);
    while (!url.empty() && url.back() == ' ') url.remove_suffix(1);
    if (!url.empty()) out.emplace_back(url);
    if (comma == std::string_view::npos) break;
    urls.remove_prefix(comma + 1);
  }
  return out;
}

// The library's text for a status; never the URL, so never a password.
std::string statusText(natsStatus s) {
  return natsStatus_GetText(s);
}

// The entry's value as text, or none when the key holds nothing (absent, deleted, expired).
std::optional<std::string> currentValue(kvStore* kv, const std::string& key, natsStatus& s,
                                        std::uint64_t* revision = nullptr) {
  kvEntry* e = nullptr;
  s = kvStore_Get(&e, kv, key.c_str());
  if (s != NATS_OK) return std::nullopt;
  std::string value(static_cast<const char*>(kvEntry_Value(e)),
                    static_cast<std::size_t>(kvEntry_ValueLen(e)));
  if (revision != nullptr) *revision = kvEntry_Revision(e);
  kvEntry_Destroy(e);
  return value;
}

int valueLen(const std::string& v) {
  return static_cast<int>(v.size());
}

}  // namespace

std::string NatsAddress(std::string_view urls) {
  std::string out;
  for (const auto& url : splitUrls(urls)) {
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

common::Result<std::unique_ptr<NatsLink>> NatsLink::Connect(const NatsSettings& settings,
                                                            Handlers handlers) {
  std::unique_ptr<NatsLink> link(new NatsLink());
  link->n_ = std::make_unique<Native>();
  link->handlers_ = std::move(handlers);
  link->prefix_ = settings.prefix;
  link->address_ = NatsAddress(settings.urls);
  link->room_prefix_ = settings.prefix + ".room.";
  auto fail = [&](std::string_view what, natsStatus s) {
    return common::Fail(
        fmt::format("cannot connect to NATS at {}: {}: {}", link->address_, what, statusText(s)));
  };

  const auto urls = splitUrls(settings.urls);
  if (urls.empty()) return common::Fail("--nats: no URL given");
  std::vector<const char*> servers;
  for (const auto& u : urls) servers.push_back(u.c_str());

  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK)
    s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetName(opts, "murmurino-server");
  // Our own messages are delivered here directly, never back through NATS.
  if (s == NATS_OK) s = natsOptions_SetNoEcho(opts, true);
  // One delivery thread for every subscription: a thread per room would not scale, and
  // one keeps each room's messages in the order NATS delivered them.
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(opts, true);
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 5000);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 500);
  if (s == NATS_OK) s = natsOptions_SetReconnectJitter(opts, 500, 1000);
  // A NATS server that vanished without closing the socket is noticed within ~10 s.
  if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, 4000);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts, 2);
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(opts, 8 * 1024 * 1024);
  if (s == NATS_OK)
    s = natsOptions_SetDisconnectedCB(opts, &NatsCallbacks::disconnected, link.get());
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, &NatsCallbacks::reconnected, link.get());
  if (s == NATS_OK && !settings.creds.empty())
    s = natsOptions_SetUserCredentialsFromFiles(opts, settings.creds.c_str(), nullptr);
  if (s != NATS_OK) {
    natsOptions_Destroy(opts);
    return fail("bad settings", s);
  }
  s = natsConnection_Connect(&link->n_->conn, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) return fail("connect", s);

  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = kRequestWaitMs;
  s = natsConnection_JetStream(&link->n_->js, link->n_->conn, &jo);
  if (s != NATS_OK) return fail("JetStream", s);
  const std::string bucket = settings.prefix + "-aliases";
  kvConfig kc;
  kvConfig_Init(&kc);
  kc.Bucket = bucket.c_str();
  kc.Description = "murmurino-server: who holds which alias in which room";
  kc.History = 1;
  // In nanoseconds, as the stream's MaxAge it becomes.
  kc.TTL = std::chrono::duration_cast<std::chrono::nanoseconds>(settings.alias_ttl).count();
  s = js_CreateKeyValue(&link->n_->kv, link->n_->js, &kc);
  std::string why;
  if (s != NATS_OK) {
    // JetStream's own words, which name no credentials ("stream name already in use", ...).
    natsStatus last = NATS_OK;
    why = nats_GetLastError(&last);
    // Made already by another instance, perhaps with other settings: use it as it is.
    s = js_KeyValue(&link->n_->kv, link->n_->js, bucket.c_str());
  }
  if (s != NATS_OK)
    return common::Fail(
        fmt::format("cannot connect to NATS at {}: cannot make the bucket {} "
                    "(is JetStream on?): {}",
                    link->address_, bucket, why.empty() ? statusText(s) : why));

  const std::string hb = settings.prefix + ".hb";
  s = natsConnection_Subscribe(&link->n_->heartbeats, link->n_->conn, hb.c_str(),
                               &NatsCallbacks::message, link.get());
  if (s != NATS_OK) return fail("subscribe", s);
  link->worker_ = std::thread([l = link.get()] { l->workerLoop(); });
  return link;
}

NatsLink::~NatsLink() {
  if (worker_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      drain_until_ = std::chrono::steady_clock::now() + kDrainTime;
    }
    cv_.notify_all();
    worker_.join();
  }
  if (n_->conn != nullptr) natsConnection_FlushTimeout(n_->conn, 1000);
  if (n_->conn != nullptr) natsConnection_Close(n_->conn);
  for (auto& [token, sub] : n_->rooms) natsSubscription_Destroy(sub);
  if (n_->heartbeats != nullptr) natsSubscription_Destroy(n_->heartbeats);
  if (n_->kv != nullptr) kvStore_Destroy(n_->kv);
  if (n_->js != nullptr) jsCtx_Destroy(n_->js);
  if (n_->conn != nullptr) natsConnection_Destroy(n_->conn);
  // Waits for the library's threads, so that no callback runs after this.
  nats_CloseAndWait(0);
}

std::size_t NatsLink::MaxPayload() const {
  const auto n = natsConnection_GetMaxPayload(n_->conn);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::string NatsLink::roomSubject(const std::string& token) const {
  return room_prefix_ + token;
}

void NatsLink::Subscribe(const std::string& token) {
  if (n_->rooms.count(token) != 0) return;
  natsSubscription* sub = nullptr;
  // Fails only when the connection is closed for good; the room then stays local.
  if (natsConnection_Subscribe(&sub, n_->conn, roomSubject(token).c_str(), &NatsCallbacks::message,
                               this) == NATS_OK)
    n_->rooms.emplace(token, sub);
}

void NatsLink::Unsubscribe(const std::string& token) {
  const auto it = n_->rooms.find(token);
  if (it == n_->rooms.end()) return;
  natsSubscription_Unsubscribe(it->second);
  natsSubscription_Destroy(it->second);
  n_->rooms.erase(it);
}

bool NatsLink::PublishRoom(const std::string& token, std::string_view payload) {
  return natsConnection_Publish(n_->conn, roomSubject(token).c_str(), payload.data(),
                                static_cast<int>(payload.size())) == NATS_OK;
}

bool NatsLink::PublishHeartbeat(std::string_view payload) {
  const std::string subject = prefix_ + ".hb";
  return natsConnection_Publish(n_->conn, subject.c_str(), payload.data(),
                                static_cast<int>(payload.size())) == NATS_OK;
}

void NatsLink::onMessage(std::string_view subject, std::string payload) {
  if (subject.starts_with(room_prefix_)) {
    std::string token(subject.substr(room_prefix_.size()));
    handlers_.post([this, token = std::move(token), payload = std::move(payload)]() mutable {
      handlers_.room_event(std::move(token), std::move(payload));
    });
  } else {
    handlers_.post([this, payload = std::move(payload)]() mutable {
      handlers_.heartbeat(std::move(payload));
    });
  }
}

void NatsLink::onLost() {
  handlers_.post([this] { handlers_.lost(); });
}

void NatsLink::onRecovered() {
  handlers_.post([this] { handlers_.recovered(); });
}

void NatsLink::work(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void NatsLink::workerLoop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      // Stopping with NATS unreachable: each request would wait its full time-out.
      if (stopping_ && std::chrono::steady_clock::now() > drain_until_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void NatsLink::Claim(std::string key, std::string value, std::optional<std::string> snapshot_room,
                     std::function<void(ClaimOutcome)> done) {
  work([this, key = std::move(key), value = std::move(value),
        snapshot_room = std::move(snapshot_room), done = std::move(done)]() mutable {
    ClaimOutcome out;
    kvStore* kv = n_->kv;
    natsStatus s = kvStore_Create(&out.revision, kv, key.c_str(), value.data(), valueLen(value));
    if (s == NATS_OK) {
      out.result = ClaimResult::kClaimed;
    } else {
      // Either somebody holds it or NATS did not answer: ask which.
      natsStatus gs = NATS_OK;
      const auto held = currentValue(kv, key, gs);
      out.result = held ? ClaimResult::kTaken : ClaimResult::kFailed;
    }
    if (snapshot_room && out.result != ClaimResult::kFailed) {
      kvWatchOptions wo;
      kvWatchOptions_Init(&wo);
      wo.IgnoreDeletes = true;
      kvWatcher* w = nullptr;
      const std::string filter = *snapshot_room + ".*";
      if (kvStore_Watch(&w, kv, filter.c_str(), &wo) == NATS_OK) {
        for (;;) {
          kvEntry* e = nullptr;
          // A null entry marks the end of what the bucket holds now.
          if (kvWatcher_Next(&e, w, kRequestWaitMs) != NATS_OK || e == nullptr) break;
          out.room.emplace_back(kvEntry_Key(e),
                                std::string(static_cast<const char*>(kvEntry_Value(e)),
                                            static_cast<std::size_t>(kvEntry_ValueLen(e))));
          kvEntry_Destroy(e);
        }
        kvWatcher_Destroy(w);
      }
    }
    handlers_.post(
        [done = std::move(done), out = std::move(out)]() mutable { done(std::move(out)); });
  });
}

void NatsLink::Release(std::string key, std::string value) {
  work([this, key = std::move(key), value = std::move(value)] {
    natsStatus s = NATS_OK;
    // Not ours any more (it expired while we were cut off and was taken): leave it.
    if (currentValue(n_->kv, key, s) != value) return;
    kvStore_Delete(n_->kv, key.c_str());
  });
}

void NatsLink::Refresh(std::vector<Held> held, std::function<void(std::vector<Held>)> done) {
  work([this, held = std::move(held), done = std::move(done)]() mutable {
    kvStore* kv = n_->kv;
    for (Held& h : held) {
      std::uint64_t rev = 0;
      if (kvStore_Update(&rev, kv, h.key.c_str(), h.value.data(), valueLen(h.value), h.revision) ==
          NATS_OK) {
        h.revision = rev;
        continue;
      }
      // Expired meanwhile (a long cut-off, or a restarted NATS that lost it): take it again.
      if (kvStore_Create(&rev, kv, h.key.c_str(), h.value.data(), valueLen(h.value)) == NATS_OK) {
        h.revision = rev;
        continue;
      }
      natsStatus s = NATS_OK;
      std::uint64_t current = 0;
      const auto value = currentValue(kv, h.key, s, &current);
      if (value == h.value) {
        h.revision = current;  // ours after all (an earlier update went through late)
      } else if (value) {
        h.revision = 0;  // lost to another instance
      }
      // No answer at all: keep the old revision and try again next time.
    }
    handlers_.post(
        [done = std::move(done), held = std::move(held)]() mutable { done(std::move(held)); });
  });
}

}  // namespace server::cluster
