/*
 * Parses command-line flags into variables the caller owns. Text and Switch write the default to
 * the target at once and keep its pointer under the flag's name, so they come before Parse and the
 * targets must outlive it. Parse lets parseOne take one flag at a time off the front of the span
 * until an ordinary argument, "--", an error or a help request stops it. What remains becomes
 * args_ only if the outcome is still kParsed.
 */
#include "cli/flags.hpp"

#include <fmt/format.h>

#include <optional>

#include "common/quote.hpp"

namespace cli {

std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False")
    return false;
  return std::nullopt;
}

void FlagSet::Text(std::string name, std::string* target, std::string default_value,
                   std::string usage) {
  *target = default_value;
  // Registering a name again replaces the earlier flag.
  flags_[name] = Flag{name, std::move(usage), std::move(default_value), false, target, nullptr};
}

void FlagSet::Switch(std::string name, bool* target, bool default_value, std::string usage) {
  *target = default_value;
  flags_[name] =
      Flag{name, std::move(usage), default_value ? "true" : "false", true, nullptr, target};
}

std::vector<const FlagSet::Flag*> FlagSet::Sorted() const {
  std::vector<const Flag*> out;
  for (const auto& [name, flag] : flags_) out.push_back(&flag);  // std::map keeps byte order
  return out;
}

FlagSet::Outcome FlagSet::fail(const std::string& message) {
  std::fputs(message.c_str(), output_);
  std::fputc('\n', output_);
  if (usage_) usage_();
  return Outcome::kBadUsage;
}

FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args) {
  args_.clear();
  Outcome outcome = Outcome::kParsed;
  // Flags read before a failure keep their new values.
  while (parseOne(args, outcome)) {
  }
  if (outcome == Outcome::kParsed) args_.assign(args.begin(), args.end());
  return outcome;
}

bool FlagSet::parseOne(std::span<const std::string>& rest, Outcome& outcome) {
  if (rest.empty()) return false;
  const std::string& arg = rest.front();
  // A lone "-" is an ordinary argument and stays in the rest.
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is dropped
      rest = rest.subspan(1);
      return false;
    }
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    outcome = fail("bad flag syntax: " + arg);
    return false;
  }
  rest = rest.subspan(1);

  std::optional<std::string> value;
  // The "=" may not be the name's first character, so "-=x" was refused above.
  if (const auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }

  const auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Help is built in only as long as no flag of that name is registered.
    if (name == "help" || name == "h") {
      if (usage_) usage_();
      outcome = Outcome::kHelp;
      return false;
    }
    outcome = fail("flag provided but not defined: -" + name);
    return false;
  }
  Flag& flag = it->second;
  if (flag.is_switch) {
    // A switch never takes the next argument: in "-x false" it turns on, and "false" ends the
    // flags.
    if (!value) {
      *flag.on = true;
    } else if (const auto b = ParseBool(*value)) {
      *flag.on = *b;
    } else {
      outcome = fail(fmt::format("invalid boolean value {} for -{}: parse error",
                                 common::Quote(*value), name));
      return false;
    }
    return true;
  }
  // "-name -x" therefore yields "-x", while "-name=" already has a value, the empty string, and
  // takes nothing.
  if (!value && !rest.empty()) {  // the next argument, whatever it looks like
    value = rest.front();
    rest = rest.subspan(1);
  }
  if (!value) {
    outcome = fail("flag needs an argument: -" + name);
    return false;
  }
  *flag.text = *value;
  return true;
}

}  // namespace cli
