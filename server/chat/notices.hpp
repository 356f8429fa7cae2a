#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// What the server itself says in a room. No ": " in notices: clients would take the part before
// it for a sender.
namespace server::chat {

std::string JoinedNotice(std::string_view alias);
std::string LeftNotice(std::string_view alias);
// Several members who joined or left (`verb`) at once, `total` of them, the first `named`:
// "ann joined", "ann and bob left", "ann, bob, cy and 47 others joined".
std::string CoalescedNotice(std::span<const std::string_view> named, std::size_t total,
                            std::string_view verb);

// The newcomer's welcome: who else is there, `total` of them, the first of whom are `listed`
// (up to limits::kListedNames; beyond, "and N more").
std::string Welcome(std::string_view alias, std::span<const std::string_view> listed,
                    std::size_t total);

}  // namespace server::chat
