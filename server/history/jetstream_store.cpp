#include "server/history/jetstream_store.hpp"

#include <fmt/format.h>
#include <nats/nats.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "common/worker_thread.hpp"
#include "server/cluster/nats_dial.hpp"
#include "server/history/record_codec.hpp"

namespace server::history {
namespace {

using namespace std::chrono_literals;

// How long a request to JetStream (making a consumer, a stream) may take.
constexpr std::int64_t kRequestWaitMs = 2000;
// How long the acknowledgements of one batch may take before its records count as lost.
constexpr auto kAckWait = 2s;
// Messages published and not yet acknowledged, at most.
constexpr std::size_t kWindow = 4096;
constexpr std::size_t kQueueBytes = std::size_t{32} << 20;
constexpr auto kRetryEvery = 1s;
// A room's token is at most this long: the cluster refuses rooms whose token is longer.
constexpr std::size_t kMaxToken = 512;
// Messages a replay reads at most, whatever the stream holds for the subject.
constexpr std::size_t kMaxReplayRead = 4096;

std::int64_t nanos(std::chrono::nanoseconds d) {
  return d.count();
}

// The library's last error on this thread (JetStream's own words), else the status's text.
std::string lastError(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  return text != nullptr && text[0] != '\0' ? text : cluster::NatsStatusText(s);
}

// JetStream's answer to a publish: its error's description, or none when stored.
std::optional<std::string> ackError(natsMsg* msg) {
  if (natsMsg_IsNoResponders(msg)) return "no stream takes the room's subject";
  const char* data = natsMsg_GetData(msg);
  const int len = natsMsg_GetDataLength(msg);
  const std::string_view ack(data != nullptr ? data : "",
                             static_cast<std::size_t>(std::max(len, 0)));
  if (ack.find("\"error\"") == std::string_view::npos &&
      ack.find("\"seq\"") != std::string_view::npos)
    return std::nullopt;
  constexpr std::string_view kDescription = "\"description\":\"";
  if (const auto at = ack.find(kDescription); at != std::string_view::npos) {
    const auto text = ack.substr(at + kDescription.size());
    return std::string(text.substr(0, std::min<std::size_t>(text.find('"'), 200)));
  }
  return "not stored";
}

// The stream sequence of the first message the subject holds, from JetStream's answer to a
// message get by subject: none stored is the largest sequence; nullopt when the answer does not
// say (an error, or a server that ignored the subject and answered another's message).
std::optional<std::uint64_t> firstStoredSeq(std::string_view answer, std::string_view subject) {
  if (answer.find("\"error\"") != std::string_view::npos)
    return answer.find("\"err_code\":10037") != std::string_view::npos  // no message found
               ? std::optional(std::numeric_limits<std::uint64_t>::max())
               : std::nullopt;
  const auto message = answer.find("\"message\":{");
  if (message == std::string_view::npos) return std::nullopt;
  const auto fields = answer.substr(message);
  if (fields.find(fmt::format("\"subject\":\"{}\"", subject)) == std::string_view::npos)
    return std::nullopt;
  constexpr std::string_view kSeq = "\"seq\":";
  const auto at = fields.find(kSeq);
  if (at == std::string_view::npos) return std::nullopt;
  const auto digits = fields.substr(at + kSeq.size());
  std::uint64_t seq = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
  if (ec != std::errc() || end == digits.data()) return std::nullopt;
  return seq;
}

}  // namespace

struct JetStreamStore::Native {
  natsConnection* conn = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* acks = nullptr;
  std::string inbox;  // reply subjects are "<inbox>.<n>"

  ~Native() {
    if (acks != nullptr) natsSubscription_Destroy(acks);
    if (js != nullptr) jsCtx_Destroy(js);
    // Closes the connection; the library itself stays open for the rest of the process.
    if (conn != nullptr) natsConnection_Destroy(conn);
  }
  bool Connected() const { return natsConnection_Status(conn) == NATS_CONN_STATUS_CONNECTED; }
};

JetStreamStore::JetStreamStore(const JetStreamSettings& settings, Limits limits, Hooks hooks)
    : limits_(limits),
      hooks_(std::move(hooks)),
      prefix_(settings.prefix),
      stream_(settings.prefix + "-history"),
      address_(settings.address),
      token_(settings.token),
      native_(std::make_unique<Native>()),
      queue_(kQueueBytes) {}

common::Result<std::unique_ptr<JetStreamStore>> JetStreamStore::Open(
    const JetStreamSettings& settings, Limits limits, Hooks hooks) {
  std::unique_ptr<JetStreamStore> store(new JetStreamStore(settings, limits, std::move(hooks)));
  Native& n = *store->native_;
  const std::string failing =
      fmt::format("cannot connect to NATS at {} for history", settings.address);
  const auto fail = [&](std::string_view what, natsStatus s) {
    return common::Fail(fmt::format("{}: {}: {}", failing, what, cluster::NatsStatusText(s)));
  };
  cluster::NatsDial dial{settings.urls, settings.creds, "murmurino-server history",
                         [](natsOptions* opts) {
                           // While cut off, appends are dropped rather than buffered: the
                           // library's buffer would only replay them late, out of order with
                           // what the other instances stored meanwhile.
                           return natsOptions_SetReconnectBufSize(opts, 0);
                         }};
  if (auto connected = cluster::DialNats(dial, kRequestWaitMs, failing, n.conn, n.js); !connected)
    return std::unexpected(connected.error());
  if (auto made = store->ensureStream(); !made)
    return common::Fail(fmt::format("cannot make the stream {} at {} (is JetStream on?): {}",
                                    store->stream_, settings.address, made.error().Message()));
  natsInbox* inbox = nullptr;
  natsStatus s = natsInbox_Create(&inbox);
  if (s != NATS_OK) return fail("inbox", s);
  n.inbox = std::string(inbox) + ".";
  natsInbox_Destroy(inbox);
  s = natsConnection_SubscribeSync(&n.acks, n.conn, (n.inbox + "*").c_str());
  // Acknowledgements are bounded by the window, not by the library's default limits.
  if (s == NATS_OK) s = natsSubscription_SetPendingLimits(n.acks, -1, -1);
  if (s != NATS_OK) return fail("subscribe", s);
  store->thread_ = common::WorkerThread([st = store.get()] { st->run(); });
  return store;
}

JetStreamStore::~JetStreamStore() {
  Close();
}

common::Result<void> JetStreamStore::ensureStream() {
  const std::string subjects = prefix_ + ".history.>";
  const char* subject_list[] = {subjects.c_str()};
  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  sc.Name = stream_.c_str();
  sc.Description = "murmurino-server: what was said in each room, replayed to newcomers";
  sc.Subjects = subject_list;
  sc.SubjectsLen = 1;
  sc.Storage = js_FileStorage;
  sc.Retention = js_LimitsPolicy;
  sc.Discard = js_DiscardOld;
  // 0 would mean "no limit" here; a store with nothing to keep publishes nothing anyway.
  sc.MaxMsgsPerSubject = static_cast<std::int64_t>(std::max<std::size_t>(limits_.per_room, 1));
  sc.MaxAge = nanos(limits_.max_age);
  sc.MaxBytes = static_cast<std::int64_t>(
      std::min<std::uint64_t>(limits_.max_bytes, std::numeric_limits<std::int64_t>::max()));
  sc.MaxMsgSize = static_cast<std::int32_t>(
      std::min<std::size_t>(limits_.max_line + 256, std::numeric_limits<std::int32_t>::max()));
  // The window in which a message published twice (a retry) is stored once; JetStream wants
  // it no longer than the age limit.
  sc.Duplicates = std::min(nanos(2min), nanos(limits_.max_age));
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_AddStream(&si, native_->js, &sc, nullptr, &jerr);
  if (s != NATS_OK && jerr == JSStreamNameExistErr) {
    // Made before, perhaps with other limits: this instance's flags win.
    s = js_UpdateStream(&si, native_->js, &sc, nullptr, &jerr);
  }
  if (si != nullptr) jsStreamInfo_Destroy(si);
  if (s != NATS_OK) return common::Fail(lastError(s));
  return {};
}

std::string JetStreamStore::Subject(std::string_view room) const {
  return prefix_ + ".history." + token_(room);
}

void JetStreamStore::Append(std::vector<Record> batch, std::function<void()> stored) {
  queue_.Offer(std::move(batch), std::move(stored), hooks_, dropped_, [this] {
    return fmt::format(
        "history: JetStream at {} falls behind; messages are not recorded until it catches up",
        address_);
  });
}

void JetStreamStore::Replay(std::string room, std::function<void(ReplayResult)> done) {
  queue_.Ask(std::move(room), std::move(done), hooks_);
}

void JetStreamStore::Close() {
  if (thread_.joinable()) {
    queue_.Stop();
    thread_.join();
  }
  native_.reset();
}

Counters JetStreamStore::Count() const {
  return {stored_.load(std::memory_order_relaxed), dropped_.load(std::memory_order_relaxed),
          skipped_.load(std::memory_order_relaxed)};
}

void JetStreamStore::run() {
  std::vector<WorkQueue::Item> items;
  while (queue_.Take(std::chrono::steady_clock::now() + 1s, items)) pass(items);
}

void JetStreamStore::pass(std::vector<WorkQueue::Item>& items) {
  std::vector<Record> records;
  std::vector<std::function<void()>> stored;
  for (auto& item : items) {
    if (item.done) continue;
    for (Record& r : item.append) {
      if (limits_.per_room == 0 || !Fits(r, limits_) || Size(r) > limits_.max_bytes ||
          token_(r.room).size() > kMaxToken) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      records.push_back(std::move(r));
    }
    if (item.stored) stored.push_back(std::move(item.stored));
  }
  publish(records);
  for (auto& s : stored) hooks_.post(std::move(s));
  for (auto& item : items)
    if (item.done) answer(item);
}

void JetStreamStore::publish(std::vector<Record>& records) {
  if (records.empty()) return;
  Native& n = *native_;
  const auto now = std::chrono::steady_clock::now();
  const auto drop = [&](std::size_t count) {
    dropped_.fetch_add(count, std::memory_order_relaxed);
  };
  if (!n.Connected()) {
    drop(records.size());
    writeFailed("not connected to NATS");
    return;
  }
  if (failing_ && now < retry_at_) {
    drop(records.size());
    return;
  }
  if (stream_lost_) {
    if (auto made = ensureStream(); !made) {
      drop(records.size());
      writeFailed(made.error().Message());
      retry_at_ = now + kRetryEvery;
      return;
    }
    stream_lost_ = false;
  }

  const std::uint64_t first = next_ack_;
  std::size_t sent = 0, acked = 0, ok = 0;
  std::string why;
  // Waits for acknowledgements until at most `outstanding` remain or the time is up.
  const auto collect = [&](std::size_t outstanding, std::chrono::steady_clock::time_point until) {
    while (sent - acked > outstanding) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      natsMsg* msg = nullptr;
      if (left.count() <= 0 ||
          natsSubscription_NextMsg(&msg, n.acks, std::max<std::int64_t>(left.count(), 1)) !=
              NATS_OK)
        return false;
      const std::string_view subject = natsMsg_GetSubject(msg);
      std::uint64_t k = 0;
      bool ours = subject.starts_with(n.inbox);
      if (ours) {
        const auto digits = subject.substr(n.inbox.size());
        ours = !digits.empty() && digits.size() < 20 &&
               digits.find_first_not_of("0123456789") == std::string_view::npos;
        if (ours) k = std::stoull(std::string(digits));
      }
      // Late answers to a batch given up on are not this one's.
      if (ours && k >= first && k < next_ack_) {
        ++acked;
        if (auto err = ackError(msg)) {
          why = *err;
        } else {
          ++ok;
        }
      }
      natsMsg_Destroy(msg);
    }
    return true;
  };

  const auto until = now + kAckWait;
  // What NATS takes in one message (1 MiB unless configured): a longer record is dropped
  // alone rather than failing the connection's publishing for everyone.
  const std::int64_t max_payload = natsConnection_GetMaxPayload(n.conn);
  std::size_t too_large = 0;
  bool in_time = true;
  for (const Record& r : records) {
    const std::string subject = Subject(r.room);
    const std::string reply = n.inbox + std::to_string(next_ack_);
    const std::string data = EncodeRecord(r);
    if (max_payload > 0 && static_cast<std::int64_t>(data.size() + 128) > max_payload) {
      ++too_large;
      continue;
    }
    natsMsg* msg = nullptr;
    natsStatus s = natsMsg_Create(&msg, subject.c_str(), reply.c_str(), data.data(),
                                  static_cast<int>(data.size()));
    if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Nats-Msg-Id", MessageIdText(r.id).c_str());
    if (s == NATS_OK) s = natsConnection_PublishMsg(n.conn, msg);
    natsMsg_Destroy(msg);
    if (s != NATS_OK) {
      why = cluster::NatsStatusText(s);
      break;
    }
    ++next_ack_;
    ++sent;
    if (sent - acked >= kWindow && !(in_time = collect(kWindow / 2, until))) break;
  }
  if (in_time) natsConnection_FlushTimeout(n.conn, kRequestWaitMs);
  if (in_time && !collect(0, until) && why.empty()) why = "no acknowledgement from JetStream";
  if (sent - acked > 0 && why.empty()) why = "no acknowledgement from JetStream";
  stored_.fetch_add(ok, std::memory_order_relaxed);
  drop(records.size() - ok);
  if (ok + too_large < records.size()) {
    stream_lost_ = true;
    writeFailed(why);
    return;
  }
  if (failing_ && hooks_.log)
    hooks_.log(fmt::format("history: JetStream at {} stores messages again", address_));
  failing_ = false;
  queue_.CaughtUp();
}

void JetStreamStore::answer(WorkQueue::Item& item) {
  Native& n = *native_;
  ReplayResult result;
  const auto post = [&] {
    hooks_.post([done = std::move(item.done), result = std::move(result)]() mutable {
      done(std::move(result));
    });
  };
  if (limits_.per_room == 0) return post();
  const auto unavailable = [&](const std::string& why) {
    if (!read_failing_ && hooks_.log)
      hooks_.log(fmt::format("history: cannot read from JetStream at {}: {}", address_, why));
    read_failing_ = true;
    result.available = false;
    post();
  };
  if (!n.Connected()) return unavailable("not connected to NATS");
  const std::string subject = Subject(item.room);
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream_.c_str();
  so.Config.AckPolicy = js_AckNone;
  so.Config.DeliverPolicy = js_DeliverAll;
  // Gone by itself should this instance vanish before deleting it.
  so.Config.InactiveThreshold = nanos(60s);
  so.Config.MemoryStorage = true;
  natsSubscription* sub = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_PullSubscribe(&sub, n.js, subject.c_str(), nullptr, nullptr, &so, &jerr);
  if (s != NATS_OK) return unavailable(lastError(s));

  // How many the subject holds: a fetch from an empty one would wait for its whole time-out.
  jsConsumerInfo* ci = nullptr;
  s = natsSubscription_GetConsumerInfo(&ci, sub, nullptr, &jerr);
  std::uint64_t pending = 0;
  if (s == NATS_OK) {
    pending = ci->NumPending;
    jsConsumerInfo_Destroy(ci);
  }
  std::vector<Record> got;
  std::vector<std::uint64_t> seqs;  // each record's stream sequence
  std::size_t malformed = 0;
  std::size_t read = 0;
  // Only what the subject held when the consumer was made: a room busy meanwhile would keep
  // the replay chasing it, and what arrives later reaches the newcomer live anyway.
  std::uint64_t left = pending;
  while (s == NATS_OK && pending > 0 && left > 0 && read < kMaxReplayRead) {
    jsFetchRequest fr;
    jsFetchRequest_Init(&fr);
    // Exactly what is there: the request ends as soon as it is delivered.
    fr.Batch = static_cast<int>(std::min<std::uint64_t>({left, kMaxReplayRead - read, 1024}));
    fr.NoWait = true;
    fr.Expires = nanos(std::chrono::milliseconds(kRequestWaitMs));
    natsMsgList list{};
    s = natsSubscription_FetchRequest(&list, sub, &fr);
    if (s != NATS_OK) break;
    pending = 0;
    for (int i = 0; i < list.Count; ++i) {
      natsMsg* msg = list.Msgs[i];
      ++read;
      if (left > 0) --left;
      const char* data = natsMsg_GetData(msg);
      const std::string_view bytes(
          data != nullptr ? data : "",
          static_cast<std::size_t>(std::max(natsMsg_GetDataLength(msg), 0)));
      std::uint64_t seq = 0;
      jsMsgMetaData* meta = nullptr;
      if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
        pending = meta->NumPending;
        seq = meta->Sequence.Stream;
        jsMsgMetaData_Destroy(meta);
      }
      // A message under another subject would be another room's (or nobody's).
      std::optional<Record> r;
      if (subject == natsMsg_GetSubject(msg)) r = DecodeRecord(bytes, item.room);
      if (r) {
        got.push_back(std::move(*r));
        seqs.push_back(seq);
      } else {
        ++malformed;
      }
    }
    const int count = list.Count;
    natsMsgList_Destroy(&list);
    if (count == 0) break;
  }
  // Nothing (more) for the subject is not a failure.
  const bool ok = s == NATS_OK || s == NATS_NOT_FOUND || s == NATS_TIMEOUT;
  const std::string why = ok ? "" : lastError(s);
  if (!ok) {
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
    return unavailable(why);
  }
  read_failing_ = false;
  const auto stale = beforeHole(subject, seqs);
  got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(stale));
  Checked checked = Check(std::move(got), item.room, limits_, Now(hooks_));
  result.records = std::move(checked.records);
  result.skipped = checked.skipped + malformed;
  skipped_.fetch_add(result.skipped, std::memory_order_relaxed);
  post();
  // Deleting the consumer costs a round trip: after the answer is on its way.
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
}

// A room outgrowing its limits while we read it loses its oldest messages under the consumer,
// which steps over those it had not reached: a hole. The stream removes a subject's messages
// oldest first, so right after a hole the consumer was at the subject's first message, and the
// hole is a gap in the stream sequences read, below the first message the subject holds once
// we are done. Everything before the last such gap goes; a gap may also be other rooms'
// messages, and then a few are cut that need not have been.
std::size_t JetStreamStore::beforeHole(const std::string& subject,
                                       const std::vector<std::uint64_t>& seqs) {
  if (seqs.empty() || seqs.back() - seqs.front() + 1 == seqs.size()) return 0;
  const std::string ask = fmt::format("{{\"seq\":1,\"next_by_subj\":\"{}\"}}", subject);
  natsMsg* reply = nullptr;
  if (natsConnection_Request(&reply, native_->conn, ("$JS.API.STREAM.MSG.GET." + stream_).c_str(),
                             ask.data(), static_cast<int>(ask.size()), kRequestWaitMs) != NATS_OK)
    return 0;
  const char* data = natsMsg_GetData(reply);
  const std::string_view answer(data != nullptr ? data : "", static_cast<std::size_t>(std::max(
                                                                 natsMsg_GetDataLength(reply), 0)));
  const auto first = firstStoredSeq(answer, subject);
  natsMsg_Destroy(reply);
  if (!first) return 0;
  for (std::size_t i = seqs.size() - 1; i > 0; --i)
    if (seqs[i] <= *first && seqs[i] - seqs[i - 1] > 1) return i;
  return 0;
}

void JetStreamStore::writeFailed(const std::string& why) {
  if (!failing_ && hooks_.log)
    hooks_.log(
        fmt::format("history: JetStream at {} does not store messages: {}; not recording "
                    "until it does",
                    address_, why));
  failing_ = true;
  retry_at_ = std::chrono::steady_clock::now() + kRetryEvery;
}

}  // namespace server::history
