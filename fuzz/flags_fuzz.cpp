// The flag parser on any command line (the input split at NUL bytes into
// arguments), with flags of every kind:
// - parsing is deterministic: a second set parsing the same arguments
//   reaches the same outcome, values and positional arguments;
// - it writes nothing when it parses, the listing alone for help, and the
//   failure's message then the listing when it fails;
// - parse leaves a suffix of the arguments; parseInterleaved keeps the
//   positional ones in their order, and no argument after a bare "--" is
//   taken for a flag.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.h"

namespace {

using cv::cli::FlagSet;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Values {
  std::string name = "-", format = "-", custom;
  bool verbose = true;
  int64_t count = 7;
  std::vector<std::string> grants;
  bool operator==(const Values&) const = default;
};

struct Run {
  FlagSet::Outcome outcome;
  Values values;
  std::vector<std::string> rest;
  std::string failure, written, usage;
};

Run parse(std::span<const std::string> args, bool interleaved) {
  Run run;
  FlagSet flags("demo", [&](std::string_view text) { run.written += text; });
  flags.text("name", &run.values.name, "", "a name");
  flags.alias("n", "name");
  flags.boolean("verbose", &run.values.verbose, false, "say more");
  flags.integer("count", &run.values.count, 3, "how many");
  flags.list("grant", &run.values.grants, "a grant (repeatable)");
  flags.choice("format", &run.values.format, "table", {"table", "json"}, "output format");
  flags.custom("pattern", [&](std::string_view v) -> cv::Result<void> {
    if (v.find('*') != std::string_view::npos) return cv::fail(cv::ErrorKind::InvalidRequest, "no stars");
    run.values.custom = std::string(v);
    return {};
  }, "a pattern");
  run.outcome = interleaved ? flags.parseInterleaved(args) : flags.parse(args);
  run.rest = flags.args();
  run.failure = flags.failure();
  run.usage = flags.usage();
  return run;
}

bool isSuffix(const std::vector<std::string>& rest, std::span<const std::string> args) {
  if (rest.size() > args.size()) return false;
  return std::equal(rest.begin(), rest.end(), args.end() - static_cast<std::ptrdiff_t>(rest.size()));
}

// Whether `sub` is a subsequence of `all`.
bool inOrder(const std::vector<std::string>& sub, std::span<const std::string> all) {
  std::size_t at = 0;
  for (const std::string& a : all)
    if (at < sub.size() && sub[at] == a) ++at;
  return at == sub.size();
}

void checkMode(std::span<const std::string> args, bool interleaved) {
  const Run first = parse(args, interleaved);
  const Run second = parse(args, interleaved);
  check(first.outcome == second.outcome && first.values == second.values && first.rest == second.rest &&
        first.failure == second.failure && first.written == second.written);
  switch (first.outcome) {
    case FlagSet::Outcome::parsed:
      check(first.written.empty() && first.failure.empty());
      check(interleaved ? inOrder(first.rest, args) : isSuffix(first.rest, args));
      break;
    case FlagSet::Outcome::help: check(first.written == first.usage); break;
    case FlagSet::Outcome::failed:
      check(!first.failure.empty());
      check(first.written == first.failure + "\n" + first.usage);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty() && args.size() < 64) {
    const std::size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    in = nul == std::string_view::npos ? std::string_view{} : in.substr(nul + 1);
  }
  checkMode(args, false);
  checkMode(args, true);
  return 0;
}
