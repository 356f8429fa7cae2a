#include "server/chat/admission.hpp"

namespace server::chat {

bool Admission::Arrived(const std::string& addr, Clock::time_point now) {
  if (limits_.Connected(addr, now)) return true;
  limits_.Disconnected(addr);
  return false;
}

void Admission::Gone(const std::string& addr) {
  limits_.Disconnected(addr);
}

void Admission::Ask(const std::string& addr, const wire::JoinQuery& query, Answer answer) {
  if (closed_) {
    answer(wire::Refuse{503, "server shutting down", {}});
    return;
  }
  if (auto why = limits_.Check(addr)) {
    answer(wire::Refuse{429, *why, {}});
    return;
  }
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
