#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// A command-line flag parser with one- or two-dash long flags, "--" to end them, values
// attached with "=" or given as the next argument, switches, and -h/--help.
class FlagSet {
 public:
  struct Flag {
    std::string name;
    std::string usage;
    std::string default_text;  // shown in the usage; "false" for a switch that is off
    bool is_switch = false;
    std::string* text = nullptr;
    bool* on = nullptr;
  };

  enum class Outcome {
    kParsed,    // flags read; positional arguments in Args()
    kHelp,      // -h or --help: usage written, exit 0
    kBadUsage,  // message and usage written, exit 2
  };

  void Text(std::string name, std::string* target, std::string default_value, std::string usage);
  void Switch(std::string name, bool* target, bool default_value, std::string usage);

  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void SetOutput(std::FILE* out) { output_ = out; }
  std::FILE* Output() const { return output_; }

  Outcome Parse(std::span<const std::string> args);
  const std::vector<std::string>& Args() const { return args_; }

  // The flags in lexical order of their names.
  std::vector<const Flag*> Sorted() const;

 private:
  // Parses one flag at the front of `rest`; false when the flags have ended.
  bool parseOne(std::span<const std::string>& rest, Outcome& outcome);
  Outcome fail(const std::string& message);

  std::map<std::string, Flag> flags_;
  std::function<void()> usage_;
  std::FILE* output_ = stderr;
  std::vector<std::string> args_;
};

// The values 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False; anything else is none.
std::optional<bool> ParseBool(std::string_view value);

}  // namespace cli
