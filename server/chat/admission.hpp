#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "server/chat/address_limits.hpp"
#include "server/chat/hub.hpp"
#include "server/wire/query.hpp"
#include "server/wire/upgrade.hpp"

namespace server::chat {

// Aliases held across instances: a member joins only once its alias is claimed on all of
// them. Kept by the cluster when rooms are shared.
class Claims {
 public:
  virtual ~Claims() = default;
  // Cut off from the other instances: nobody can join now.
  virtual bool CutOff() const = 0;
  // A room or alias the other instances cannot name (the text of a 403), or none.
  virtual std::optional<std::string> CheckNames(const std::string& room,
                                                const std::string& alias) const = 0;
  // Claims `alias` in `room`. `done` gets none when the alias is now this instance's, and
  // answers whether the member took it up (joined the Hub); if not, the claim is given back.
  virtual void Claim(const std::string& room, const std::string& alias, bool quiet,
                     std::function<bool(std::optional<wire::Refuse>)> done) = 0;
};

// A connection as admission sees it: where it comes from, and whether it holds one of its
// address's places.
struct Guest {
  std::string addr;
  bool placed = false;
  bool counted = false;  // holds one of the --max-conns places
};

// The way into the rooms: a request passes the server's state, its address's limits, the
// other instances and the room's own rules, in that order.
class Admission {
 public:
  // Gets the refusal, or none when the member may take its seat now: it then joins the Hub
  // and answers whether it did.
  using Answer = std::function<bool(std::optional<wire::Refuse>)>;

  Admission(Hub& hub, std::size_t max_open_per_addr, std::size_t max_per_minute)
      : hub_(hub), limits_(max_open_per_addr, max_per_minute) {}

  void SetClaims(Claims* claims) { claims_ = claims; }
  // Upgrades past `n` connections at once are refused with 503 (--max-conns).
  void SetMaxConns(std::size_t n) { max_conns_ = n; }
  std::size_t MaxConns() const { return max_conns_; }
  // Every place taken: newcomers are refused with 503 until one leaves.
  bool Full() const { return conns_ >= max_conns_; }
  // Connections past the check of their request: upgraded, or about to be.
  std::size_t Conns() const { return conns_; }
  // The server is stopping: every request from now on is refused.
  void Close() { closed_ = true; }
  bool Closed() const { return closed_; }

  // A new TCP connection; false when it is not worth a TLS handshake and a reply.
  bool Arrived(const Guest& guest, Clock::time_point now);
  // Its connection ended; its place is free again.
  void Gone(const Guest& guest);
  // Forgets quiet addresses; about once a minute.
  void Sweep(Clock::time_point now) { limits_.Sweep(now); }

  // Runs a well-formed upgrade request through the checks. `answer` may run before this
  // returns, or later when the other instances have answered.
  void Ask(Guest& guest, const wire::JoinQuery& query, Clock::time_point now, Answer answer);

 private:
  Hub& hub_;
  AddressLimits limits_;
  Claims* claims_ = nullptr;
  bool closed_ = false;
  std::size_t max_conns_ = static_cast<std::size_t>(-1);
  std::size_t conns_ = 0;
};

}  // namespace server::chat
