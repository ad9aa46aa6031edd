// Command flags in the usual convention: "-name" or "--name", the value
// after "=" or as the next argument. A boolean flag takes no next argument:
// "-x" sets it, "-x=false" clears it (1, 0, t, f, true, false in the usual
// spellings). Parsing stops before the first argument that is not a flag
// ("-" alone is not one) and after a bare "--". "-h" and "-help" ask for
// the usage listing unless a flag of that name is defined.
//
// A family of commands (family.h) declares its flags once, each with the
// commands it belongs to, and every command of the family then knows
// exactly its own:
//
//   FlagSet flags(cmd);                         // "project create"
//   flags.only({"project create"}).text("envs", &o.envs, "", "comma-separated environments");
//   addFormatFlag(flags.only({"project list", "identity list"}), &o.format);
//
// A definition without only() belongs to every command of the family.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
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

  // `name` is the command the set belongs to ("server", "project create").
  // Messages go to `write` (standard error by default); the listing asked
  // for with -h goes to `writeHelp`, by default to `write` when that is
  // given and else to standard output.
  explicit FlagSet(std::string name, Writer write = {}, Writer writeHelp = {});

  const std::string& name() const { return name_; }

  // This set when its command is one of `commands`; otherwise a set that
  // ignores definitions (their targets keep their values), so that the flag
  // is unknown to this command.
  FlagSet& only(std::initializer_list<std::string_view> commands);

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
  bool hasUsageLine() const { return !usageLine_.empty(); }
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

  // The usage line (or "usage: cindervale <name> [options]"), then
  // "options:" and a line pair per flag, sorted by name: the flag as it is
  // written ("-p" for one letter, "--name" otherwise) with its aliases, the
  // kind of value, and below it the description and the default.
  std::string usage() const;

  // The defined flags' names, aliases included, without dashes, sorted.
  std::vector<std::string> names() const;
  // How each of names() is written on the command line: "-p", "--project".
  std::vector<std::string> spellings() const;

  // Keeps `storage` alive as long as the set: the targets of a declaration
  // that is made only to describe a command (its help, its completion).
  void keep(std::shared_ptr<void> storage) { kept_.push_back(std::move(storage)); }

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
  Writer writeHelp_;
  std::vector<Flag> flags_;
  std::unique_ptr<FlagSet> dropped_;  // what only() hands out for other commands
  bool ignores_ = false;              // this set is such a one
  std::vector<std::shared_ptr<void>> kept_;
  std::vector<std::string> rest_;
  std::string failure_;
};

// parse, ending the process after help (status 0) or a failure (status 2);
// returns the arguments after the flags. A set without a usage line gets
// its command's lines from the help first (usageLine of cli.h).
std::vector<std::string> parseOrExit(FlagSet& flags, std::span<const std::string> args);
// parseInterleaved, ending the process in the same way; returns the
// positional arguments.
std::vector<std::string> parseInterleavedOrExit(FlagSet& flags, std::span<const std::string> args);

// Declares with `declare(flags, options)` into options that the set keeps:
// a command's declaration made only to describe it.
template <class Options, class Declare>
void describeWith(FlagSet& flags, Declare declare) {
  auto options = std::make_shared<Options>();
  declare(flags, *options);
  flags.keep(std::move(options));
}

// The boolean spellings a flag accepts.
std::optional<bool> parseBool(std::string_view text);

// An environment variable's value, empty when unset: the default of a flag
// such as -p from CINDERVALE_PROJECT.
std::string getenvText(const char* name);
// -p/--project and -e/--env, defaulting to CINDERVALE_PROJECT and
// CINDERVALE_ENV.
void projectFlags(FlagSet& flags, std::string* project, std::string* env, std::string projectUsage = "project",
                  std::string envUsage = "environment");
// -p/--project alone, defaulting to CINDERVALE_PROJECT.
void projectFlag(FlagSet& flags, std::string* project, std::string usage = "project");
// -e/--env narrowing a listing of the whole project to one environment; no
// default, so that CINDERVALE_ENV does not narrow it unasked.
void envFilterFlag(FlagSet& flags, std::string* env);
// The pieces of a comma-separated flag value, empty pieces kept ("" gives
// one empty piece).
std::vector<std::string> splitComma(const std::string& text);

}  // namespace cv::cli
