#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace server::chat {

// The seats other instances have in this instance's rooms: their aliases are taken, and a
// newcomer's welcome names them after the local ones.
class RemoteSeats {
 public:
  virtual ~RemoteSeats() = default;
  virtual bool Has(const std::string& room, std::string_view alias) const = 0;
  // The first `most` of them in `room`, in an order every instance shares.
  virtual std::vector<std::string> Names(const std::string& room, std::size_t most) const = 0;
  virtual std::size_t Count(const std::string& room) const = 0;
};

}  // namespace server::chat
