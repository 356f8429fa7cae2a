#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/history/record.hpp"

// A record as the data of a message in NATS, whose subject names the room.
namespace server::history {

// "1 <origin: 16 lowercase hex digits> <serial> <time: ms since 1970>\n<line>"
std::string EncodeRecord(const Record& r);

// None for anything but exactly that layout (numbers without signs or leading zeros, a time
// from 1970 on); the line is not checked here (history::Check does).
std::optional<Record> DecodeRecord(std::string_view data, std::string_view room);

// The id as JetStream's de-duplication header carries it.
std::string MessageIdText(const MessageId& id);

}  // namespace server::history
