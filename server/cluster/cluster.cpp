/*
 * Shares this instance's rooms with other instances over a bus. Claim reserves an alias in the
 * bucket and registers interest in its room, which subscribes to it; Joined, Said and Left then
 * publish what happens here, and Left gives both back. Incoming events pass through onRoomEvent,
 * which updates the roster in remote_ and has the hub announce or relay them. Tick must be called
 * regularly: it sends heartbeats, expires silent instances, repairs rosters after losses and
 * refreshes claims. The maps and flags have no lock, because calls and bus handlers share the I/O
 * thread.
 */
#include "server/cluster/cluster.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <random>

#include "server/cluster/codec.hpp"
#include "server/config/limits.hpp"

namespace server::cluster {
namespace {

constexpr std::string_view kTaken = "alias already in use in this room";
constexpr std::string_view kCutOff = "cut off from the other chat servers; try again shortly";
constexpr std::string_view kNoAnswer = "cannot reach the other chat servers; try again shortly";

// Sixteen hex digits make 64 bits, so onRoomEvent can parse an id into a 64-bit origin without
// overflow.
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

Cluster::Cluster(const config::Options& options, chat::Hub& hub, std::unique_ptr<Bus> bus,
                 std::function<Clock::time_point()> now)
    : options_(options),
      hub_(hub),
      now_(std::move(now)),
      instance_(newInstanceId()),
      bus_(std::move(bus)) {
  Bus::Handlers h;
  h.room_event = [this](std::string token, std::string payload) { onRoomEvent(token, payload); };
  h.heartbeat = [this](std::string payload) { onHeartbeat(payload); };
  h.lost = [this] { onLost(); };
  h.recovered = [this] { onRecovered(); };
  h.missed = [this](std::uint64_t total) { onMissed(total); };
  bus_->Open(std::move(h));
  hub_.SetRemote(&remote_);
}

// The hub lets go of remote_ before it is destroyed. Close then guarantees that no handler runs
// any more, which matters because the handlers capture `this`.
Cluster::~Cluster() {
  hub_.SetRemote(nullptr);
  bus_->Close();
}

std::optional<std::string> Cluster::CheckNames(const std::string& room,
                                               const std::string& alias) const {
  // The limits apply to the encoded token and key, not to the names as typed.
  if (Token(room).size() > limits::kMaxRoomToken) return "room name is too long";
  if (AliasKey(room, alias).size() > limits::kMaxAliasKey) return "alias is too long";
  return std::nullopt;
}

std::size_t Cluster::MaxMessage(std::size_t wanted) const {
  // Kind, instance, stamp (two numbers of up to 20 digits), alias (up to 4 bytes a character)
  // and line feeds.
  const std::size_t overhead = 32 + 42 + 4 * options_.max_alias;
  // With max_alias 32 the overhead is 32 + 42 + 128 = 202 bytes, so a 1024-byte payload leaves at
  // most 822 for the body. A payload no larger than the overhead yields 1 rather than letting the
  // unsigned subtraction wrap.
  const std::size_t payload = bus_->MaxPayload();
  if (payload <= overhead) return 1;
  return std::min(wanted, payload - overhead);
}

// `done` gets no value on success and a refusal otherwise. It may run before this returns, when
// the refusal needs no answer from the bus. Its result counts only on success: false means the
// seat is not taken after all.
void Cluster::Claim(const std::string& room, const std::string& alias, bool quiet,
                    std::function<bool(std::optional<Refusal>)> done) {
  if (cut_off_) {
    done(Refusal{503, std::string(kCutOff)});
    return;
  }
  const std::string key = AliasKey(room, alias);
  // A second claim for the same key is refused while the first still waits for its answer, without
  // asking the bucket.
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
  bus_->Claim(
      key, value, snapshot, [this, room, key, value, done = std::move(done)](ClaimOutcome out) {
        // Interest was added before the request went out, so each outcome must settle it: a claim
        // that `done` accepts keeps it until Left, the others drop it here.
        pending_.erase(key);
        const auto now = now_();
        // The snapshot enters the roster before `done` runs, so a lookup made from there already
        // sees the members elsewhere. Nobody is announced for it, and this instance's own claims
        // are skipped because they are not remote members.
        for (const auto& [k, v] : out.room) {
          const auto c = ParseClaim(k, v, room, options_.max_alias);
          if (!c) {
            report(malformed_said_,
                   fmt::format("dropped a malformed message from NATS ({} so far)", ++malformed_));
            continue;
          }
          if (c->instance != instance_) remote_.Join(room, c->instance, c->alias, c->quiet, now);
        }
        switch (out.result) {
          case ClaimResult::kClaimed:
            held_[key] = Held{key, value, out.revision};
            if (!done(std::nullopt)) {
              // Left is not relied on for a seat that was not taken, so the claim and the interest
              // are given back here.
              bus_->Release(held_[key]);
              held_.erase(key);
              dropInterest(room);
            }
            return;
          case ClaimResult::kTaken:
            dropInterest(room);
            done(Refusal{403, std::string(kTaken)});
            return;
          case ClaimResult::kFailed:
            dropInterest(room);
            done(Refusal{503, std::string(kNoAnswer)});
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

void Cluster::Left(const chat::Seated& seat) {
  Event e;
  e.kind = Event::Kind::kLeave;
  e.instance = instance_;
  e.alias = seat.alias;
  // Published before dropInterest below: once the last interest is gone, the room has no entry in
  // rooms_ and publish would silently send nothing.
  publish(seat.room, Encode(e));
  const auto it = held_.find(AliasKey(seat.room, seat.alias));
  if (it != held_.end()) {
    // Cut off, the release would fail and the alias stay taken until its claim expires.
    if (cut_off_)
      orphans_.push_back(std::move(it->second));
    else
      bus_->Release(it->second);
    held_.erase(it);
  }
  dropInterest(seat.room);
}

void Cluster::Said(const std::string& room, const std::string& alias, std::string_view body,
                   const chat::Stamp& stamp) {
  // Encode() without the copies: this is the path every message takes.
  std::string payload;
  payload.reserve(60 + alias.size() + body.size());
  // A stamped "hi" from ann, serial 7 at 1000 ms, becomes "S ", the instance id, then "7 1000",
  // "ann" and "hi" on lines of their own. Serial 0 selects "M " and leaves out the line of
  // numbers.
  payload += stamp.serial != 0 ? "S " : "M ";
  payload += instance_;
  payload += '\n';
  if (stamp.serial != 0)
    fmt::format_to(std::back_inserter(payload), "{} {}\n", stamp.serial, stamp.time_ms);
  payload += alias;
  payload += '\n';
  payload += body;
  publish(room, std::move(payload));
}

void Cluster::publish(const std::string& room, std::string payload) {
  // A room without interest here has no token to publish under, so its payload is dropped without
  // being counted. For a known room, false from the bus is counted and sets tell_, which Tick
  // turns into a roster for every room.
  const auto it = rooms_.find(room);
  if (it == rooms_.end() || bus_->PublishRoom(it->second.token, std::move(payload))) return;
  // The others miss this; once NATS takes messages again, they are told who is here.
  tell_ = true;
  report(unsent_said_,
         fmt::format("NATS takes messages slower than members here send them: dropped {} so far",
                     ++unsent_));
}

// Counts the claims, pending or held, that need the room. Only the step from 0 to 1 subscribes and
// returns true; a second member just raises the count to 2. tokens_ is the way back from token to
// room name for incoming events.
bool Cluster::addInterest(const std::string& room) {
  Room& r = rooms_[room];
  if (r.interest++ > 0) return false;
  r.token = Token(room);
  tokens_[r.token] = room;
  bus_->Subscribe(r.token);
  return true;
}

// Undoes one addInterest. At zero the subscription ends and the remote roster is forgotten with
// it, since without events it would go stale; the next first member gets a new snapshot.
void Cluster::dropInterest(const std::string& room) {
  const auto it = rooms_.find(room);
  if (it == rooms_.end() || --it->second.interest > 0) return;
  bus_->Unsubscribe(it->second.token);
  tokens_.erase(it->second.token);
  remote_.Forget(room);
  rooms_.erase(it);
}

void Cluster::onRoomEvent(const std::string& token, const std::string& payload) {
  const auto where = tokens_.find(token);
  if (where == tokens_.end()) return;  // a room given up while this was on its way
  const std::string& room = where->second;
  Room& state = rooms_.at(room);
  auto e = Decode(payload, options_.max_alias, options_.max_message);
  if (!e) {
    report(malformed_said_,
           fmt::format("dropped a malformed message from NATS ({} so far)", ++malformed_));
    return;
  }
  // Events carrying this instance's own id are ignored; otherwise its local members would be
  // entered as remote ones.
  if (e->instance == instance_) return;
  const auto now = now_();
  switch (e->kind) {
    case Event::Kind::kJoin:
      // Announced only when Join reports a change, so a member already known, for instance from
      // the snapshot, is not announced twice.
      if (remote_.Join(room, e->instance, e->alias, e->quiet, now) && !e->quiet)
        hub_.AnnounceJoined(room, e->alias);
      return;
    case Event::Kind::kLeave:
      remote_.Heard(e->instance, now);
      if (const auto gone = remote_.Leave(room, e->instance, e->alias); gone && !gone->quiet)
        hub_.AnnounceLeft(room, e->alias);
      return;
    case Event::Kind::kSay:
      // Noted before the rate check, so that an instance whose messages are throttled still counts
      // as alive.
      remote_.Heard(e->instance, now);
      if (!allowRelay(room, state, now)) {
        report(throttled_said_,
               fmt::format("dropped messages from NATS over the rate its members may send in "
                           "room {} ({} so far)",
                           state.token, ++throttled_));
        return;
      }
      if (e->serial != 0) {
        // The sender's instance id is the origin of its messages' ids.
        std::uint64_t origin = 0;
        std::from_chars(e->instance.data(), e->instance.data() + e->instance.size(), origin, 16);
        const chat::Stamp stamp{origin, e->serial, e->time_ms};
        hub_.Relay(room, e->alias, e->body, &stamp);
      } else {
        hub_.Relay(room, e->alias, e->body);
      }
      return;
    case Event::Kind::kWho: {
      remote_.Heard(e->instance, now);
      Event r;
      r.kind = Event::Kind::kRoster;
      r.instance = instance_;
      r.roster = hub_.Members(room);
      // An instance with nobody in the room stays silent; those asking settle its doubted members
      // by the deadline set in resync.
      if (!r.roster.empty()) publish(room, Encode(r));
      return;
    }
    case Event::Kind::kRoster: {
      // The roster replaces what was known of that instance in this room, and only the differences
      // are announced.
      const auto [added, removed] = remote_.Replace(room, e->instance, e->roster, now);
      for (const auto& c : added)
        if (!c.quiet) hub_.AnnounceJoined(room, c.alias);
      announceGone(removed);
      return;
    }
  }
}

// One token bucket per room, shared by all remote senders and scaled by their number. With a burst
// of 5, a rate of 2 and three remote members, it holds 15 and regains 6 a second, so half a second
// adds 3. An empty roster counts as one member, so messages can still pass. A negative allowance
// marks a bucket not yet used, which starts full.
bool Cluster::allowRelay(const std::string& name, Room& room, Clock::time_point now) {
  const auto members = static_cast<double>(std::max<std::size_t>(1, remote_.Members(name)));
  const double burst = static_cast<double>(options_.msg_burst) * members;
  const double rate = static_cast<double>(options_.msg_rate) * members;
  if (room.allowance < 0) {
    room.allowance = burst;
  } else {
    const double elapsed = std::chrono::duration<double>(now - room.allowed_at).count();
    room.allowance = std::min(burst, room.allowance + rate * std::max(0.0, elapsed));
  }
  room.allowed_at = now;
  if (room.allowance < 1) return false;
  room.allowance -= 1;
  return true;
}

void Cluster::onHeartbeat(const std::string& payload) {
  // A heartbeat's whole payload is the sender's instance id.
  if (!ValidInstance(payload)) {
    report(malformed_said_,
           fmt::format("dropped a malformed message from NATS ({} so far)", ++malformed_));
    return;
  }
  if (payload != instance_) remote_.Heard(payload, now_());
}

void Cluster::onMissed(std::uint64_t total) {
  report(missed_said_, fmt::format("NATS delivers faster than this instance takes messages: "
                                   "dropped {} so far; asking the others again who is here",
                                   total));
  // Joins, leaves and heartbeats may be among them: ask again, and expire nobody for the
  // silence that this instance did not hear.
  ask_ = true;
  remote_.Resume(now_());
}

// `said` belongs to one kind of report, so one kind does not silence another. The first is logged
// at once, later ones within kDroppedReport are skipped; the callers' totals keep rising, so the
// next line logged includes them.
void Cluster::report(std::optional<Clock::time_point>& said, const std::string& text) {
  const auto now = now_();
  if (said && now - *said < limits::kDroppedReport) return;
  said = now;
  logLine(text);
}

void Cluster::announceGone(const std::vector<RemoteMembers::Change>& gone) {
  for (const auto& c : gone)
    if (!c.quiet) hub_.AnnounceLeft(c.room, c.alias);
}

// While cut_off_ is set, Claim refuses, Left stores claims in orphans_ and Tick does nothing, so
// no remote member expires for a silence caused by this side.
void Cluster::onLost() {
  if (cut_off_) return;
  cut_off_ = true;
  logLine(fmt::format(
      "lost the connection to NATS at {}; members here still talk among themselves, new "
      "clients are refused until it is back",
      bus_->Address()));
}

void Cluster::onRecovered() {
  if (!cut_off_) return;
  cut_off_ = false;
  logLine(fmt::format("reconnected to NATS at {}; rooms are shared again", bus_->Address()));
  const auto now = now_();
  remote_.Resume(now);
  // The others may have given this instance up meanwhile, and it may have missed their
  // joins and leaves: tell who is here and ask who is there.
  resync(true, true);
  // Claims of members who left during the cut-off can be released only now.
  for (Held& h : orphans_) bus_->Release(std::move(h));
  orphans_.clear();
  // Sent at once rather than at the next Tick, so the others hear of this instance early. The
  // refresh that follows likewise does not wait for its interval, as claims may have expired
  // meanwhile.
  bus_->PublishHeartbeat(instance_);
  last_beat_ = now;
  refresh();
}

void Cluster::resync(bool tell, bool ask) {
  const auto now = now_();
  last_resync_ = now;
  // Both flags are cleared before anything is published: a publish below that is dropped sets
  // tell_ again, and clearing it afterwards would lose that request for another round.
  if (tell) tell_ = false;
  if (ask) {
    ask_ = false;
    // Members put in doubt below have until then to be confirmed by a roster; Tick drops the rest.
    doubt_until_ = now + limits::kResyncAnswer;
  }
  for (const auto& [room, r] : rooms_) {
    if (tell) {
      Event mine;
      mine.kind = Event::Kind::kRoster;
      mine.instance = instance_;
      mine.roster = hub_.Members(room);
      publish(room, Encode(mine));
    }
    if (ask) {
      // Every instance with members here answers with all of them.
      remote_.Doubt(room);
      Event who;
      who.kind = Event::Kind::kWho;
      who.instance = instance_;
      publish(room, Encode(who));
    }
  }
}

void Cluster::Tick(Clock::time_point now) {
  if (cut_off_) return;
  if (now - last_beat_ >= limits::kHeartbeat) {
    bus_->PublishHeartbeat(instance_);
    last_beat_ = now;
  }
  announceGone(remote_.Expire(now, limits::kSilence));
  // Losing messages again meanwhile, the answers may be lost too: the next round decides.
  if (doubt_until_ && now >= *doubt_until_ && !ask_) {
    // Whoever is still in doubt at the deadline is announced as gone. If ask_ was set again, this
    // is put off, and the next resync moves the deadline.
    doubt_until_.reset();
    announceGone(remote_.DropDoubted());
  }
  // Spaced by kResync, so steady losses do not set off a flood of rosters, which would add to the
  // load that caused them.
  if ((ask_ || tell_) && now - last_resync_ >= limits::kResync) resync(tell_, ask_);
  if (now - last_refresh_ >= limits::kRefresh) refresh();
}

void Cluster::refresh() {
  last_refresh_ = now_();
  // One refresh at a time: a second would send revisions that the first is about to replace.
  // last_refresh_ is set even when skipped, so the next attempt is a full interval away.
  if (refreshing_ || held_.empty()) return;
  refreshing_ = true;
  std::vector<Held> all;
  all.reserve(held_.size());
  // Copies go out, because members may leave and claims be erased before the answer comes; each
  // answer is therefore looked up again by key and value.
  for (const auto& [key, h] : held_) all.push_back(h);
  bus_->Refresh(std::move(all), [this](std::vector<Held> done) {
    refreshing_ = false;
    for (const auto& h : done) {
      const auto it = held_.find(h.key);
      if (it == held_.end() || it->second.value != h.value) continue;  // left meanwhile
      if (h.revision != 0) {
        // Each rewrite gives the key a new revision, and the next refresh or release has to name
        // the latest one.
        it->second.revision = h.revision;
        continue;
      }
      // Expired while this instance was cut off, and taken on another since.
      logLine(fmt::format("alias key {} was taken by another instance while this one was cut off",
                          h.key));
      // Only the claim is forgotten; the member keeps its seat here. When it leaves, Left finds
      // nothing to release and the other instance's claim stays untouched.
      held_.erase(it);
    }
  });
}

}  // namespace server::cluster
