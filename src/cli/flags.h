// Command flags in the usual convention: "-name" or "--name", the value
// after "=" or as the next argument. A boolean flag takes no next argument:
// "-x" sets it, "-x=false" clears it (1, 0, t, f, true, false in the usual
// spellings). Parsing stops before the first argument that is not a flag
// ("-" alone is not one) and after a bare "--". "-h" and "-help" ask for
// the usage listing unless a flag of that name is defined.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace cv::cli {

class FlagSet {
 public:
  enum class Outcome { parsed, help, failed };
  using Writer = std::function<void(std::string_view)>;

  // `name` is the command the set belongs to ("server", "project create");
  // messages and the usage listing go to `write` (standard error by default).
  explicit FlagSet(std::string name, Writer write = {});

  // Each definition stores the default in the target at once. `shownDefault`
  // replaces the default's text in the usage listing (for defaults taken
  // from the environment that may hold a password).
  void text(std::string name, std::string* target, std::string defaultValue, std::string usage,
            std::optional<std::string> shownDefault = std::nullopt);
  void boolean(std::string name, bool* target, bool defaultValue, std::string usage);
  void integer(std::string name, int64_t* target, int64_t defaultValue, std::string usage);
  // A flag that may be given several times; each value is appended.
  void list(std::string name, std::vector<std::string>* target, std::string usage);
  // A text flag whose value must be one of `choices`; any other value is a
  // flag error ("invalid value "x" for flag -format: want table or json").
  void choice(std::string name, std::string* target, std::string defaultValue, std::vector<std::string> choices,
              std::string usage);
  // A second name for a defined flag ("project" for "p").
  void alias(std::string longName, std::string_view of);
  // The command's own synopsis ("usage: cindervale get NAME ..."), written
  // after a flag error instead of the whole listing, and before the listing
  // on a request for help.
  void usageLine(std::string line) { usageLine_ = std::move(line); }
  // A flag whose every value goes to `set`; its error refuses the value
  // ("invalid value ... for flag -name: <message>").
  void custom(std::string name, std::function<Result<void>(std::string_view)> set, std::string usage);

  // Parses the flags at the front of `args`. On a malformed or unknown flag
  // it writes the message and the usage listing and answers failed; on a
  // request for help it writes the listing and answers help.
  Outcome parse(std::span<const std::string> args);
  // Parses flags and positional arguments mixed in any order: parsing stops
  // at the first argument that is not a flag, that argument is taken as the
  // next positional one, and parsing resumes after it. After a bare "--" the
  // one argument that follows is positional whatever it looks like. Once it
  // has parsed, args() holds the positional arguments in order.
  Outcome parseInterleaved(std::span<const std::string> args);
  // What follows the flags once parse has run.
  const std::vector<std::string>& args() const { return rest_; }
  // The message of the last failure ("flag provided but not defined: -x").
  const std::string& failure() const { return failure_; }

  // "Usage of cindervale <name>:" and a line pair per flag, sorted by name
  // (a flag's aliases beside its name), after the usage line when one is set.
  std::string usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string typeName;      // "string", "int", "value"; empty for booleans
    std::string defaultShown;  // empty: not shown
    bool isBool = false;
    std::function<Result<void>(std::string_view)> set;
    std::vector<std::string> aliases = {};
  };
  const Flag* find(std::string_view name) const;
  void define(Flag flag);
  bool fail(std::string message);

  std::string name_;
  std::string usageLine_;
  Writer write_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::string failure_;
};

// parse, ending the process after help (status 0) or a failure (status 2);
// returns the arguments after the flags.
std::vector<std::string> parseOrExit(FlagSet& flags, std::span<const std::string> args);
// parseInterleaved, ending the process in the same way; returns the
// positional arguments.
std::vector<std::string> parseInterleavedOrExit(FlagSet& flags, std::span<const std::string> args);

// The boolean spellings a flag accepts.
std::optional<bool> parseBool(std::string_view text);

// An environment variable's value, empty when unset: the default of a flag
// such as -p from CINDERVALE_PROJECT.
std::string getenvText(const char* name);
// -p/--project and -e/--env, defaulting to CINDERVALE_PROJECT and
// CINDERVALE_ENV.
void projectFlags(FlagSet& flags, std::string* project, std::string* env, std::string projectUsage = "project",
                  std::string envUsage = "environment");
// The pieces of a comma-separated flag value, empty pieces kept ("" gives
// one empty piece).
std::vector<std::string> splitComma(const std::string& text);

}  // namespace cv::cli
