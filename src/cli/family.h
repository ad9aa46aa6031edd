// A family of commands that share one declaration of flags (flags.h) and
// one set of options, as a table of subcommands: each a small function,
// looked up by its command's name ("project create", "bind") and run once
// the flags and the arguments are parsed.
//
//   constexpr Subcommand<AdminOptions> kCommands[] = {
//       {"project create", projectCreate},
//       {"bind", bind},
//   };
//   const Family& adminCommands() {
//     static const Family family(declare, kCommands);
//     return family;
//   }
//
// dispatch finds a command in these tables and commandFlags declares its
// flags from the same one; the help is checked against them. A command is
// run, completed and documented from one entry, not from three lists.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.h"
#include "common/error.h"
#include "common/text.h"

namespace cv::cli {

template <class Options>
struct Subcommand {
  std::string_view name;
  // The positional arguments, after the flags have set the options.
  Result<void> (*run)(const Options& options, const std::vector<std::string>& args);
};

// "unknown command "x y"; see cindervale help".
inline Error unknownCommand(std::string_view command) {
  return Error::internal("unknown command " + quoteGo(command) + "; see cindervale help");
}

class Family {
 public:
  // How a command line of the family is read: by default flags and
  // arguments in any order (parseInterleavedOrExit).
  using Parse = std::vector<std::string> (*)(FlagSet& flags, std::span<const std::string> args);

  template <class Options, std::size_t N>
  Family(void (*declare)(FlagSet&, Options&), const Subcommand<Options> (&commands)[N],
         Parse parse = parseInterleavedOrExit)
      : flags_([declare](FlagSet& flags) { describeWith<Options>(flags, declare); }),
        run_([declare, parse, table = std::span(commands)](std::string_view command,
                                                          std::span<const std::string> args) -> Result<void> {
          for (const Subcommand<Options>& c : table) {
            if (c.name != command) continue;
            Options options;
            FlagSet flags{std::string(command)};
            declare(flags, options);
            const std::vector<std::string> positional = parse(flags, args);
            return c.run(options, positional);
          }
          return fail(unknownCommand(command));
        }) {
    for (const Subcommand<Options>& c : commands) names_.push_back(c.name);
  }

  // The commands, in the order of the table.
  const std::vector<std::string_view>& commands() const { return names_; }
  bool has(std::string_view command) const {
    for (const std::string_view name : names_)
      if (name == command) return true;
    return false;
  }
  // Declares the flags of the command `flags` is named after, into targets
  // that the set keeps (its help, its completion).
  void flags(FlagSet& flags) const { flags_(flags); }
  // Parses the command line of `command` and runs it; unknownCommand for a
  // name that is not in the table, before anything is parsed.
  Result<void> run(std::string_view command, std::span<const std::string> args) const { return run_(command, args); }

 private:
  std::vector<std::string_view> names_;
  std::function<void(FlagSet&)> flags_;
  std::function<Result<void>(std::string_view, std::span<const std::string>)> run_;
};

}  // namespace cv::cli
