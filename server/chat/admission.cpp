#include "server/chat/admission.hpp"

namespace server::chat {

bool Admission::Arrived(const Guest& guest, Clock::time_point now) {
  return limits_.Connected(guest.addr, now);
}

void Admission::Gone(const Guest& guest) {
  if (guest.counted) --conns_;
  limits_.Disconnected(guest.addr, guest.placed);
}

void Admission::Ask(Guest& guest, const wire::JoinQuery& query, Clock::time_point now,
                    Answer answer) {
  if (closed_) {
    answer(wire::Refuse{503, "server shutting down", {}});
    return;
  }
  // Before the address's limits: a full server is no fault of the address.
  if (!guest.counted) {
    if (conns_ >= max_conns_) {
      answer(wire::Refuse{503, "server full; try again later", {}});
      return;
    }
    guest.counted = true;
    ++conns_;
  }
  if (auto why = limits_.Take(guest.addr, now)) {
    answer(wire::Refuse{429, *why, {}});
    return;
  }
  guest.placed = true;
  // On a server of its own the Hub's own check runs when the member joins.
  if (claims_ == nullptr) {
    answer(std::nullopt);
    return;
  }
  std::optional<wire::Refuse> no;
  if (claims_->CutOff())
    no = wire::Refuse{503, "cut off from the other chat servers; try again shortly", {}};
  else if (auto why = hub_.Check(query.room, query.alias))
    no = wire::Refuse{403, *why, {}};
  else if (auto bad = claims_->CheckNames(query.room, query.alias))
    no = wire::Refuse{403, *bad, {}};
  if (no) {
    answer(std::move(no));
    return;
  }
  // The alias must be free on every instance: the answer waits for them.
  claims_->Claim(query.room, query.alias, query.pipe, std::move(answer));
}

}  // namespace server::chat
