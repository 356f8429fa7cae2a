#include "server/cluster/cluster.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <random>

#include "server/cluster/codec.hpp"

namespace server::cluster {
namespace {

using namespace std::chrono_literals;

constexpr auto kHeartbeat = 2s;
// An instance silent this long is taken for dead and its members for gone; well inside the
// time its aliases take to expire, so that a newcomer sees the leave before the alias frees.
constexpr auto kSilence = 10s;
// Claims are rewritten this often; they expire after NatsSettings::alias_ttl (15 s).
constexpr auto kRefresh = 5s;
// Room tokens and alias keys are bounded so that a subject always fits NATS's control line.
constexpr std::size_t kMaxRoomToken = 512;
constexpr std::size_t kMaxAliasKey = 1024;

constexpr std::string_view kTaken = "alias already in use in this room";

std::string newInstanceId() {
  std::random_device rd;
  std::uniform_int_distribution<unsigned> nibble(0, 15);
  std::string id;
  for (int i = 0; i < 16; ++i) id += "0123456789abcdef"[nibble(rd)];
  return id;
}

void logLine(const std::string& text) {
  std::fprintf(stderr, "murmurino-server: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace

Cluster::Cluster(const Options& options, Hub& hub)
    : options_(options), hub_(hub), instance_(newInstanceId()) {}

Cluster::~Cluster() = default;

common::Result<std::unique_ptr<Cluster>> Cluster::Start(
    const Options& options, Hub& hub, std::function<void(std::function<void()>)> post) {
  std::unique_ptr<Cluster> c(new Cluster(options, hub));
  NatsSettings settings;
  settings.urls = options.nats;
  settings.creds = options.nats_creds;
  settings.prefix = options.nats_prefix;
  Cluster* self = c.get();
  NatsLink::Handlers h;
  h.post = std::move(post);
  h.room_event = [self](std::string token, std::string payload) {
    self->onRoomEvent(token, payload);
  };
  h.heartbeat = [self](std::string payload) { self->onHeartbeat(payload); };
  h.lost = [self] { self->onLost(); };
  h.recovered = [self] { self->onRecovered(); };
  auto link = NatsLink::Connect(settings, std::move(h));
  if (!link) return std::unexpected(link.error());
  c->link_ = std::move(*link);
  hub.SetRemote(&c->roster_);
  return c;
}

std::optional<std::string> Cluster::CheckNames(const std::string& room,
                                               const std::string& alias) const {
  if (Token(room).size() > kMaxRoomToken) return "room name is too long";
  if (AliasKey(room, alias).size() > kMaxAliasKey) return "alias is too long";
  return std::nullopt;
}

std::size_t Cluster::MaxMessage(std::size_t wanted) const {
  // Kind, instance, alias (up to 4 bytes a character) and line feeds.
  const std::size_t overhead = 32 + 4 * options_.max_alias;
  const std::size_t payload = link_->MaxPayload();
  if (payload <= overhead) return 1;
  return std::min(wanted, payload - overhead);
}

void Cluster::Claim(const std::string& room, const std::string& alias, bool quiet,
                    std::function<bool(std::optional<Refusal>)> done) {
  const std::string key = AliasKey(room, alias);
  if (pending_.count(key) != 0) {
    done(Refusal{403, std::string(kTaken)});
    return;
  }
  ++pending_[key];
  const bool fresh = addInterest(room);
  std::string value = ClaimValue(instance_, quiet, alias);
  std::optional<std::string> snapshot;
  // The first member here of a room learns from the bucket who is in it elsewhere; later
  // ones find that in the roster, kept up to date by the room's events since.
  if (fresh) snapshot = rooms_.at(room).token;
  link_->Claim(key, value, snapshot,
               [this, room, key, value, done = std::move(done)](NatsLink::ClaimOutcome out) {
                 pending_.erase(key);
                 const auto now = Clock::now();
                 for (const auto& [k, v] : out.room) {
                   const auto c = ParseClaim(k, v, room, options_.max_alias);
                   if (!c) {
                     dropped();
                     continue;
                   }
                   if (c->instance != instance_)
                     roster_.Join(room, c->instance, c->alias, c->quiet, now);
                 }
                 switch (out.result) {
                   case NatsLink::ClaimResult::kClaimed:
                     held_[key] = NatsLink::Held{key, value, out.revision};
                     if (!done(std::nullopt)) {
                       held_.erase(key);
                       link_->Release(key, value);
                       dropInterest(room);
                     }
                     return;
                   case NatsLink::ClaimResult::kTaken:
                     dropInterest(room);
                     done(Refusal{403, std::string(kTaken)});
                     return;
                   case NatsLink::ClaimResult::kFailed:
                     dropInterest(room);
                     done(Refusal{503, "cannot reach the other chat servers; try again shortly"});
                     return;
                 }
               });
}

void Cluster::Joined(const std::string& room, const std::string& alias, bool quiet) {
  Event e;
  e.kind = Event::Kind::kJoin;
  e.instance = instance_;
  e.alias = alias;
  e.quiet = quiet;
  publish(room, Encode(e));
}

void Cluster::Left(const Hub::Seated& seat) {
  Event e;
  e.kind = Event::Kind::kLeave;
  e.instance = instance_;
  e.alias = seat.alias;
  publish(seat.room, Encode(e));
  const auto it = held_.find(AliasKey(seat.room, seat.alias));
  if (it != held_.end()) {
    link_->Release(it->second.key, it->second.value);
    held_.erase(it);
  }
  dropInterest(seat.room);
}

void Cluster::Said(const std::string& room, const std::string& alias, std::string_view body) {
  // Encode() without the copies: this is the path every message takes.
  std::string payload;
  payload.reserve(20 + alias.size() + body.size());
  payload += "M ";
  payload += instance_;
  payload += '\n';
  payload += alias;
  payload += '\n';
  payload += body;
  publish(room, payload);
}

void Cluster::publish(const std::string& room, const std::string& payload) {
  const auto it = rooms_.find(room);
  if (it != rooms_.end()) link_->PublishRoom(it->second.token, payload);
}

bool Cluster::addInterest(const std::string& room) {
  Room& r = rooms_[room];
  if (r.interest++ > 0) return false;
  r.token = Token(room);
  tokens_[r.token] = room;
  link_->Subscribe(r.token);
  return true;
}

void Cluster::dropInterest(const std::string& room) {
  const auto it = rooms_.find(room);
  if (it == rooms_.end() || --it->second.interest > 0) return;
  link_->Unsubscribe(it->second.token);
  tokens_.erase(it->second.token);
  roster_.Forget(room);
  rooms_.erase(it);
}

void Cluster::onRoomEvent(const std::string& token, const std::string& payload) {
  const auto where = tokens_.find(token);
  if (where == tokens_.end()) return;  // a room given up while this was on its way
  const std::string& room = where->second;
  auto e = Decode(payload, options_.max_alias, options_.max_message);
  if (!e) {
    dropped();
    return;
  }
  if (e->instance == instance_) return;
  const auto now = Clock::now();
  switch (e->kind) {
    case Event::Kind::kJoin:
      if (roster_.Join(room, e->instance, e->alias, e->quiet, now) && !e->quiet)
        hub_.Announce(room, e->alias + " joined");
      return;
    case Event::Kind::kLeave:
      roster_.Heard(e->instance, now);
      if (const auto gone = roster_.Leave(room, e->instance, e->alias); gone && !gone->quiet)
        hub_.Announce(room, e->alias + " left");
      return;
    case Event::Kind::kSay:
      roster_.Heard(e->instance, now);
      hub_.Relay(room, e->alias, e->body);
      return;
    case Event::Kind::kWho: {
      roster_.Heard(e->instance, now);
      Event r;
      r.kind = Event::Kind::kRoster;
      r.instance = instance_;
      r.roster = hub_.Members(room);
      if (!r.roster.empty()) publish(room, Encode(r));
      return;
    }
    case Event::Kind::kRoster: {
      const auto [added, removed] = roster_.Replace(room, e->instance, e->roster, now);
      for (const auto& c : added)
        if (!c.quiet) hub_.Announce(room, c.alias + " joined");
      announceGone(removed);
      return;
    }
  }
}

void Cluster::onHeartbeat(const std::string& payload) {
  if (!ValidInstance(payload)) {
    dropped();
    return;
  }
  if (payload != instance_) roster_.Heard(payload, Clock::now());
}

void Cluster::dropped() {
  ++dropped_;
  const auto now = Clock::now();
  if (dropped_said_ && now - *dropped_said_ < std::chrono::minutes(1)) return;
  dropped_said_ = now;
  logLine(fmt::format("dropped a malformed message from NATS ({} so far)", dropped_));
}

void Cluster::announceGone(const std::vector<Roster::Change>& gone) {
  for (const auto& c : gone)
    if (!c.quiet) hub_.Announce(c.room, c.alias + " left");
}

void Cluster::onLost() {
  if (cut_off_) return;
  cut_off_ = true;
  logLine(fmt::format(
      "lost the connection to NATS at {}; members here still talk among themselves, new "
      "clients are refused until it is back",
      link_->Address()));
}

void Cluster::onRecovered() {
  if (!cut_off_) return;
  cut_off_ = false;
  logLine(fmt::format("reconnected to NATS at {}; rooms are shared again", link_->Address()));
  const auto now = Clock::now();
  roster_.Resume(now);
  // The others may have given this instance up meanwhile, and it may have missed their
  // joins and leaves: tell who is here and ask who is there.
  for (const auto& [room, r] : rooms_) {
    Event mine;
    mine.kind = Event::Kind::kRoster;
    mine.instance = instance_;
    mine.roster = hub_.Members(room);
    link_->PublishRoom(r.token, Encode(mine));
    Event who;
    who.kind = Event::Kind::kWho;
    who.instance = instance_;
    link_->PublishRoom(r.token, Encode(who));
  }
  link_->PublishHeartbeat(instance_);
  last_beat_ = now;
  refresh();
}

void Cluster::Tick(Clock::time_point now) {
  if (cut_off_) return;
  if (now - last_beat_ >= kHeartbeat) {
    link_->PublishHeartbeat(instance_);
    last_beat_ = now;
  }
  announceGone(roster_.Expire(now, kSilence));
  if (now - last_refresh_ >= kRefresh) refresh();
}

void Cluster::refresh() {
  last_refresh_ = Clock::now();
  if (refreshing_ || held_.empty()) return;
  refreshing_ = true;
  std::vector<NatsLink::Held> all;
  all.reserve(held_.size());
  for (const auto& [key, h] : held_) all.push_back(h);
  link_->Refresh(std::move(all), [this](std::vector<NatsLink::Held> done) {
    refreshing_ = false;
    for (const auto& h : done) {
      const auto it = held_.find(h.key);
      if (it == held_.end() || it->second.value != h.value) continue;  // left meanwhile
      if (h.revision != 0) {
        it->second.revision = h.revision;
        continue;
      }
      // Expired while this instance was cut off, and taken on another since.
      logLine(fmt::format("alias key {} was taken by another instance while this one was cut off",
                          h.key));
      held_.erase(it);
    }
  });
}

}  // namespace server::cluster
