/*
 * Reads command lines into variables that the caller owns. Declaring a text, boolean, integer or
 * choice flag writes its default to the target at once and stores a setter, which parse calls
 * later, so targets must live as long as the set is parsed. only() diverts declarations meant for
 * other commands to a set that ignores them, which lets one function declare the flags of a whole
 * family. parse stops at the first argument that is not a flag, and parseInterleaved repeats it to
 * collect arguments between flags. The OrExit functions add the usage line and end the process on
 * help or failure.
 */
#include "cli/flags.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "cli/cli.h"
#include "common/text.h"

namespace cv::cli {

// The match is exact: "yes", "tRUE" and the empty string all give nullopt.
std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"})
    if (text == yes) return true;
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"})
    if (text == no) return false;
  return std::nullopt;
}

FlagSet::FlagSet(std::string name, Writer write, Writer writeHelp)
    : name_(std::move(name)), write_(std::move(write)), writeHelp_(std::move(writeHelp)) {
  // Help falls back to the caller's `write`, or to stdout without one. This must come before
  // write_ gets its own default, or help would go to stderr.
  if (!writeHelp_) {
    writeHelp_ = write_ ? write_ : [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); };
  }
  if (!write_) write_ = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); };
}

FlagSet& FlagSet::only(std::initializer_list<std::string_view> commands) {
  for (const std::string_view c : commands)
    if (c == name_) return *this;
  // Created at the first mismatch and then reused. This set owns it, so the returned reference
  // stays valid for chained calls.
  if (!dropped_) {
    dropped_ = std::make_unique<FlagSet>(std::string(), [](std::string_view) {});
    dropped_->ignores_ = true;
  }
  return *dropped_;
}

// list and custom have no default to write, so they rely on this check alone; the other kinds
// return before they touch their target.
void FlagSet::define(Flag flag) {
  if (!ignores_) flags_.push_back(std::move(flag));
}

// Compares names without dashes, so "-env" and "--env" find the same flag. The pointer is good
// only until another flag is defined, which may move the vector.
const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
    for (const auto& a : f.aliases)
      if (a == name) return &f;
  }
  return nullptr;
}

// The flag must already be defined, and `of` must be its main name, not an alias. If nothing
// matches, nothing happens, which makes the call harmless on a set that ignores declarations.
void FlagSet::alias(std::string longName, std::string_view of) {
  for (auto& f : flags_)
    if (f.name == of) f.aliases.push_back(std::move(longName));
}

void FlagSet::text(std::string name, std::string* target, std::string defaultValue, std::string usage,
                   std::optional<std::string> shownDefault) {
  // Leaving before the default is written matters when several commands share a target: a
  // declaration for another command would otherwise overwrite it.
  if (ignores_) return;
  // The shown text is worked out before defaultValue is moved away. A default of / is shown in
  // quotes, and an empty one is not shown.
  std::string shown = shownDefault ? *shownDefault : defaultValue.empty() ? "" : quoteGo(defaultValue);
  *target = std::move(defaultValue);
  define({std::move(name), std::move(usage), "string", std::move(shown), false, [target](std::string_view v) {
            target->assign(v);
            return Result<void>{};
          }});
}

void FlagSet::boolean(std::string name, bool* target, bool defaultValue, std::string usage) {
  if (ignores_) return;
  *target = defaultValue;
  // The true marks a flag without a separate value, so parse does not take the next argument for
  // it.
  define({std::move(name), std::move(usage), "", defaultValue ? "true" : "", true,
          [target](std::string_view v) -> Result<void> {
            // The value is parsed before the target is assigned, so a bad one leaves the target as
            // it was.
            auto b = parseBool(v);
            if (!b) return cv::fail(Error::internal("parse error"));
            *target = *b;
            return {};
          }});
}

void FlagSet::integer(std::string name, int64_t* target, int64_t defaultValue, std::string usage) {
  if (ignores_) return;
  *target = defaultValue;
  define({std::move(name), std::move(usage), "int", defaultValue ? std::to_string(defaultValue) : "", false,
          [target](std::string_view v) -> Result<void> {
            // std::from_chars does not accept a plus sign, so one is removed first: "+5" gives 5.
            // The length check below then rejects "+-5", which would otherwise be read as -5.
            std::string_view digits = v.starts_with('+') ? v.substr(1) : v;
            int64_t n = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            if (ec == std::errc::result_out_of_range) return cv::fail(Error::internal("value out of range"));
            // `end` must reach the end of the text, so "12x" is an error and not 12.
            if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty() ||
                (digits.size() != v.size() && digits.starts_with('-')))
              return cv::fail(Error::internal("parse error"));
            *target = n;
            return {};
          }});
}

void FlagSet::list(std::string name, std::vector<std::string>* target, std::string usage) {
  // Each use appends, in command line order. The target is not cleared first, so values it already
  // holds stay.
  define({std::move(name), std::move(usage), "value", "", false, [target](std::string_view v) {
            target->emplace_back(v);
            return Result<void>{};
          }});
}

void FlagSet::choice(std::string name, std::string* target, std::string defaultValue,
                     std::vector<std::string> choices, std::string usage) {
  if (ignores_) return;
  // Builds the list for the error message: three choices read "a, b or c", two read "a or b".
  std::string want;
  for (std::size_t i = 0; i < choices.size(); ++i)
    want += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + choices[i];
  std::string shown = defaultValue.empty() ? "" : quoteGo(defaultValue);
  *target = std::move(defaultValue);
  define({std::move(name), std::move(usage), "string", std::move(shown), false,
          [target, choices = std::move(choices), want](std::string_view v) -> Result<void> {
            for (const auto& c : choices)
              if (c == v) {
                target->assign(v);
                return {};
              }
            return cv::fail(Error::internal("want " + want));
          }});
}

void FlagSet::custom(std::string name, std::function<Result<void>(std::string_view)> set, std::string usage) {
  define({std::move(name), std::move(usage), "value", "", false, std::move(set)});
}

bool FlagSet::fail(std::string message) {
  failure_ = std::move(message);
  // Without a usage line the full option list follows the message; with one, a short hint at -h
  // takes its place.
  if (usageLine_.empty()) {
    write_(failure_ + "\n" + usage());
  } else {
    write_(failure_ + "\n" + usageLine_ + "\n\"cindervale " + name_ + " -h\" lists its options\n");
  }
  return false;
}

FlagSet::Outcome FlagSet::parse(std::span<const std::string> args) {
  failure_.clear();
  std::size_t i = 0;
  // Every return goes through here, so rest_ holds the arguments from position i on, whatever the
  // outcome.
  auto done = [&](Outcome outcome) {
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return outcome;
  };
  while (i < args.size()) {
    const std::string_view arg = args[i];
    // An empty argument and a lone "-" count as positional and end the flags.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        // "--" ends the flags and is itself left out of rest_.
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      fail("bad flag syntax: " + std::string(arg));
      return done(Outcome::failed);
    }
    ++i;
    std::optional<std::string_view> value;
    // Only the first "=" splits, so "--template=a=b" gives the value "a=b". "--env=" gives an
    // empty value, which is not the same as a missing one.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* flag = find(name);
    // Defined flags are looked up first, so a set may have its own "h" or "help".
    if (!flag) {
      if (name == "h" || name == "help") {
        writeHelp_(usage());
        return done(Outcome::help);
      }
      fail("flag provided but not defined: -" + std::string(name));
      return done(Outcome::failed);
    }
    if (flag->isBool) {
      // A bare flag means "true", which parses, so a failure implies a value after "=" and *value
      // below is set. In "--all false", the word "false" is left as a positional argument.
      if (auto r = flag->set(value.value_or("true")); !r) {
        fail("invalid boolean value " + quoteGo(*value) + " for -" + std::string(name) + ": " + r.error().message);
        return done(Outcome::failed);
      }
      continue;
    }
    if (!value) {
      if (i == args.size()) {
        fail("flag needs an argument: -" + std::string(name));
        return done(Outcome::failed);
      }
      // The next argument is taken even when it starts with a dash, so "--length -5" sets -5.
      value = args[i++];
    }
    if (auto r = flag->set(*value); !r) {
      fail("invalid value " + quoteGo(*value) + " for flag -" + std::string(name) + ": " + r.error().message);
      return done(Outcome::failed);
    }
  }
  return done(Outcome::parsed);
}

FlagSet::Outcome FlagSet::parseInterleaved(std::span<const std::string> args) {
  std::vector<std::string> positional;
  // Each round parses up to one positional argument and goes on behind it. For "a --all b", the
  // first round stops at "a", the second sets --all and stops at "b", and the third finds nothing
  // left.
  for (;;) {
    if (const Outcome outcome = parse(args); outcome != Outcome::parsed) return outcome;
    if (rest_.empty()) break;
    positional.push_back(std::move(rest_.front()));
    // Moving the front string out does not change the size of rest_, so this skips exactly that
    // argument.
    args = args.last(rest_.size() - 1);
  }
  rest_ = std::move(positional);
  return Outcome::parsed;
}

namespace {

std::string spelled(const std::string& name) { return (name.size() == 1 ? "-" : "--") + name; }

}  // namespace

std::string FlagSet::usage() const {
  std::string out = usageLine_;
  if (out.empty()) out = "usage: cindervale " + name_ + (flags_.empty() ? "" : " [options]");
  out += "\n";
  if (flags_.empty()) return out;
  out += "options:\n";
  // Pointers are sorted, so flags_ keeps its order of declaration.
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    out += "  " + spelled(f->name);
    for (const auto& a : f->aliases) out += ", " + spelled(a);
    if (!f->typeName.empty()) out += " " + f->typeName;
    out += "\n        " + f->usage;
    if (!f->defaultShown.empty()) out += " (default " + f->defaultShown + ")";
    out += "\n";
  }
  return out;
}

// Aliases are sorted in among the main names, so "e" and "env" are separate entries.
std::vector<std::string> FlagSet::names() const {
  std::vector<std::string> out;
  for (const auto& f : flags_) {
    out.push_back(f.name);
    out.insert(out.end(), f.aliases.begin(), f.aliases.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> FlagSet::spellings() const {
  std::vector<std::string> out;
  for (const auto& n : names()) out.push_back(spelled(n));
  return out;
}

namespace {

// The arguments of a parse that succeeded; help ends the process with status
// 0, a failure with status 2.
std::vector<std::string> argsOrExit(FlagSet::Outcome outcome, const FlagSet& flags) {
  // std::exit does not unwind the stack, so destructors of the callers' local objects do not run
  // on help or failure.
  switch (outcome) {
    case FlagSet::Outcome::parsed: return flags.args();
    case FlagSet::Outcome::help: std::fflush(nullptr); std::exit(0);
    case FlagSet::Outcome::failed: std::fflush(nullptr); std::exit(2);
  }
  return flags.args();
}

// A command's usage lines, from the help, naming the options it has.
void fillUsageLine(FlagSet& flags) {
  // A line the caller has set is kept. The names are read now, so all flags must be declared
  // before parsing starts.
  if (!flags.hasUsageLine()) flags.usageLine(usageLine(flags.name(), flags.names()));
}

}  // namespace

// Stops at the first positional argument and returns it with everything after it, flags included.
std::vector<std::string> parseOrExit(FlagSet& flags, std::span<const std::string> args) {
  fillUsageLine(flags);
  return argsOrExit(flags.parse(args), flags);
}

std::vector<std::string> parseInterleavedOrExit(FlagSet& flags, std::span<const std::string> args) {
  fillUsageLine(flags);
  return argsOrExit(flags.parseInterleaved(args), flags);
}

std::string getenvText(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one both give an empty string.
  return v == nullptr ? std::string() : std::string(v);
}

void projectFlags(FlagSet& flags, std::string* project, std::string* env, std::string projectUsage,
                  std::string envUsage) {
  projectFlag(flags, project, std::move(projectUsage));
  // The variable is read at declaration and becomes the default, so a flag on the command line
  // overrides it.
  flags.text("e", env, getenvText("CINDERVALE_ENV"), std::move(envUsage));
  flags.alias("env", "e");
}

void projectFlag(FlagSet& flags, std::string* project, std::string usage) {
  flags.text("p", project, getenvText("CINDERVALE_PROJECT"), std::move(usage));
  flags.alias("project", "p");
}

void envFilterFlag(FlagSet& flags, std::string* env) {
  flags.text("e", env, "", "only this environment's (default every environment of the project)");
  flags.alias("env", "e");
}

std::vector<std::string> splitComma(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // Without another comma the count is huge, and substr cuts it at the end of the text. Empty
    // parts are kept: "a,,b" gives three parts, and an empty text gives one empty part.
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

}  // namespace cv::cli
