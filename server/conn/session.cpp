#include "server/conn/session.hpp"

#include <boost/asio/post.hpp>
#include <optional>

#include "server/config/limits.hpp"
#include "server/wire/frame.hpp"

namespace server::conn {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

}  // namespace

Session::Session(Services& services, std::unique_ptr<Transport> transport, std::string addr,
                 bool arrived)
    : services_(services),
      transport_(std::move(transport)),
      guest_{std::move(addr)},
      conn_(services.settings, Clock::now()),
      arrived_(arrived) {
  services_.open.insert(this);
}

Session::~Session() {
  services_.open.erase(this);
  if (arrived_) services_.admission.Gone(guest_);
  if (joined_) depart();
  if (opened_ && services_.observer) services_.observer->Closed(*opened_);
}

void Session::Start() {
  conn_.Start();
  perform();
}

void Session::Deliver(const wire::SharedFrame& frame) {
  if (replay_) return merged(replay_->Live(std::nullopt, frame, frame->size()));
  queue(frame);
}

void Session::DeliverSaid(const wire::SharedFrame& frame, const chat::Stamp& stamp) {
  if (replay_)
    return merged(
        replay_->Live(history::MessageId{stamp.origin, stamp.serial}, frame, frame->size()));
  queue(frame);
}

void Session::queue(const wire::SharedFrame& frame) {
  if (conn_.phase() == Phase::kDone) return;
  conn_.Deliver(frame);
  // Acted upon from a posted handler: the Hub is going through the room right now. And one
  // write per turn of the loop, not per message: a burst read from one sender, or messages
  // from several, leave in one write (and one TLS record) per member.
  if (flush_posted_) return;
  flush_posted_ = true;
  asio::post(transport_->Executor(), [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->conn_.Flush();
    self->perform();
  });
}

void Session::Shutdown() {
  conn_.Shutdown();
  perform();
}

// Runs what the Connection asks for until it asks for nothing more. Calls made meanwhile
// (a handler run at once, the rooms answering at once) leave their actions to this loop.
void Session::perform() {
  if (performing_) return;
  performing_ = true;
  for (Actions a = conn_.TakeActions(); !a.None(); a = conn_.TakeActions()) {
    if (services_.observer) observe(a);
    if (a.admit) request(*a.admit);
    for (const std::string& body : a.said) services_.hub.Say(this, body);
    if (joined_ && !conn_.InRoom()) depart();
    for (std::size_t i = 0; i < kTimers; ++i) {
      if (a.cancel[i]) cancel(static_cast<Timer>(i));
      if (a.arm[i]) arm(static_cast<Timer>(i), *a.arm[i]);
    }
    if (!a.write.empty()) write(std::move(a.write));
    if (a.read) read();
    if (a.end != Actions::End::kNone) end(a.end);
  }
  performing_ = false;
}

// The upgrade request is well-formed: may the client join? The answer may come later, from
// the other instances, when the connection may be gone.
void Session::request(const wire::Admit& admit) {
  if (!arrived_) {
    // Through a trusted proxy: the client is who the request says, and its address's limits
    // apply from here on, as they apply to others from their accept.
    guest_.addr = services_.proxies->Client(guest_.addr, admit.forwarded_for);
    if (!services_.admission.Arrived(guest_, Clock::now())) {
      conn_.Refused({429, "too many connections from your address", {}});
      return;
    }
    arrived_ = true;
  }
  services_.admission.Ask(guest_, admit.query, Clock::now(),
                          [weak = weak_from_this(), admit](std::optional<wire::Refuse> refusal) {
                            const auto self = weak.lock();
                            if (!self || self->conn_.phase() != Phase::kHandshake) return false;
                            bool joined = false;
                            if (refusal)
                              self->conn_.Refused(*refusal);
                            else
                              joined = self->join(admit.query, admit.key);
                            self->perform();
                            return joined;
                          });
}

// Takes the seat; false when the Hub refused it.
bool Session::join(const wire::JoinQuery& query, const std::string& key) {
  // The 101 is queued before joining, so that it leaves before the welcome notice.
  conn_.Admitted(key);
  if (auto why = services_.hub.Join(this, query.room, query.alias, query.pipe)) {
    conn_.Refused({403, *why, {}});
    return false;
  }
  joined_ = true;
  opened_ = query.pipe;
  if (services_.observer) services_.observer->Opened(query.pipe);
  conn_.Joined(Clock::now());
  if (!query.pipe && services_.replays != nullptr) startReplay(query.room);
  return true;
}

void Session::startReplay(const std::string& room) {
  replay_ = std::make_unique<history::ReplayMerge<wire::SharedFrame>>(
      services_.replays->Origin(), services_.settings.send_queue / 2);
  replay_timer_ = std::make_unique<SessionTimer>(transport_->Executor());
  replay_timer_->expires_after(limits::kReplayWait);
  replay_timer_->async_wait([weak = weak_from_this()](error_code ec) {
    const auto self = weak.lock();
    if (ec || !self || !self->replay_) return;
    self->merged(self->replay_->GiveUp());
  });
  services_.replays->Replay(room, [weak = weak_from_this()](history::ReplayResult result) {
    const auto self = weak.lock();
    if (!self || !self->replay_) return;
    self->merged(self->replay_->Replayed(std::move(result)));
  });
}

void Session::merged(std::vector<history::ReplayMerge<wire::SharedFrame>::Out> out) {
  for (auto& o : out) {
    if (auto* text = std::get_if<std::string>(&o)) {
      std::string frame;
      frame.reserve(text->size() + 10);
      wire::AppendFrame(frame, wire::Opcode::kText, *text);
      queue(wire::Share(std::move(frame)));
    } else {
      queue(std::get<wire::SharedFrame>(o));
    }
  }
  if (!replay_->Waiting() && replay_timer_) replay_timer_->cancel();
  if (replay_->Done()) {
    replay_.reset();
    replay_timer_.reset();
  }
}

void Session::depart() {
  joined_ = false;
  // A stopping server does not announce each of its members leaving.
  services_.hub.Leave(this, !services_.admission.Closed());
}

void Session::arm(Timer t, Clock::duration after) {
  const auto i = static_cast<std::size_t>(t);
  const unsigned armed = ++armed_[i];
  if (!timers_[i]) timers_[i] = std::make_unique<SessionTimer>(transport_->Executor());
  timers_[i]->expires_after(after);
  timers_[i]->async_wait([self = shared_from_this(), t, i, armed](error_code ec) {
    // A firing already queued when the timer was re-armed or cancelled is stale.
    if (ec || self->armed_[i] != armed) return;
    self->conn_.Fired(t, Clock::now());
    self->perform();
  });
}

void Session::cancel(Timer t) {
  const auto i = static_cast<std::size_t>(t);
  ++armed_[i];
  timers_[i].reset();  // its wait ends as cancelled
}

void Session::read() {
  transport_->Read([self = shared_from_this()](ReadResult r) {
    switch (r.kind) {
      case ReadResult::Kind::kBytes:
        if (self->services_.observer) self->services_.observer->BytesRead(r.bytes.size());
        self->conn_.Read(r.bytes, Clock::now());
        break;
      case ReadResult::Kind::kEnded:
        self->conn_.ReadEnded();
        break;
      case ReadResult::Kind::kPlainHttp:
        self->conn_.PlainHttpOnTls();
        break;
    }
    self->perform();
  });
}

void Session::write(std::vector<wire::SharedFrame> frames) {
  writing_ = std::move(frames);
  transport_->Write(writing_, [self = shared_from_this()](bool ok) {
    if (ok && self->services_.observer) {
      std::size_t n = 0;
      for (const wire::SharedFrame& f : self->writing_) n += f->size();
      self->services_.observer->BytesWritten(n);
    }
    self->writing_ = {};  // nothing kept while idle
    self->conn_.Written(ok, Clock::now());
    self->perform();
  });
}

void Session::observe(const Actions& a) {
  Observer& o = *services_.observer;
  if (a.refused) o.Refused(guest_.addr, *a.refused);
  if (a.too_slow)
    o.DroppedSlow(guest_.addr);
  else if (a.faulted)
    o.ProtocolClose(guest_.addr, *a.faulted);
}

void Session::end(Actions::End how) {
  if (closed_) return;
  if (how == Actions::End::kTeardown) {
    transport_->Teardown([self = shared_from_this()] {
      self->closed_ = true;
      self->transport_->Close();
      for (std::size_t i = 0; i < kTimers; ++i) self->cancel(static_cast<Timer>(i));
    });
    return;
  }
  closed_ = true;
  transport_->Close();
}

}  // namespace server::conn
