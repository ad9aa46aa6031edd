// The secret commands: get, set, list, delete, history, import, export,
// rollback and run.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "api/wire/core.h"
#include "api/wire/secret_bodies.h"
#include "cli/client.h"
#include "cli/dotenv.h"
#include "cli/family.h"
#include "cli/flags.h"
#include "cli/format.h"
#include "cli/input.h"
#include "cli/progress.h"
#include "common/text.h"
#include "vault/secrets/versions.h"

// Runs the commands that read and change the secrets of one project environment through the
// server's HTTP API. The command table at the end maps a name to a handler; a shared option struct
// is filled by declare and parseSecretArgs, and each handler checks its options, builds the
// environment's URL, opens a client and prints the answer. Export and run both fetch a folder's
// values with folderValues; run then merges them into a copy of this process's environment and
// replaces the process with the program. Buffers that hold secret values are wiped at many points,
// so a new early return has to keep the wipes on its path.
extern char** environ;

namespace cv::cli {
namespace {

using vault::Secret;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// 1,048,577 bytes, one more than 1 MiB, so input that is too long for 1 MiB can be told from input
// that fits it exactly.
constexpr std::size_t kMaxStdin = (1u << 20) + 1;

void writeOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void writeErr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// One struct serves all the commands. An option that a command does not declare keeps its default
// here, which is why shared helpers can test asOf or version without knowing the command.
struct SecretOptions {
  std::string project, env, path, asOf, to, format;
  int64_t version = 0;
  bool allowUnsafe = false;
  bool recursive = false;
};

// What import --format json prints: how many secrets were written.
struct ImportAnswer {
  int64_t imported = 0;
  static constexpr auto jsonFields = std::make_tuple(json::field("imported", &ImportAnswer::imported));
};

}  // namespace

// Reads until end of input or kMaxStdin bytes, then drops every trailing CR and LF: "a\nb\r\n\n"
// becomes "a\nb". Line breaks inside the value stay, and input of nothing but line breaks gives an
// empty value.
Result<std::string> readStdin() {
  std::string value;
  char chunk[65536];
  while (value.size() < kMaxStdin) {
    // The request shrinks near the cap, so value never exceeds it: after sixteen full chunks of
    // 65,536 bytes, the next read asks for one byte.
    const ssize_t n = ::read(0, chunk, std::min(sizeof chunk, kMaxStdin - value.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(osError("read", "standard input", errno));
    if (n == 0) break;
    value.append(chunk, static_cast<std::size_t>(n));
  }
  // The stack buffer still holds the last bytes read, which may be part of a secret.
  wipe(chunk, sizeof chunk);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
  return value;
}

Result<Pairs> readDotenv(const std::string& path) { return readDotenvFile(path); }

namespace {

// list --recursive: the folders at or under --path that the caller may
// list, then each folder's secrets, as one table with a PATH column (or one
// JSON list).
Result<void> listRecursive(Client& client, const std::string& base, const SecretOptions& o) {
  Result<std::string> top = vault::cleanPath(o.path);
  if (!top) return fail(top.error());
  // Matches whole path segments. With --path /app, "/app" and "/app/db" are under it, but "/apple"
  // is not, because the character after the prefix is "p" and not "/". The root is tested first,
  // since its own trailing slash would break that check.
  const auto under = [&](std::string_view path) {
    return *top == "/" || path == *top || (path.starts_with(*top) && path[top->size()] == '/');
  };
  // The same as_of goes into the folder request and into each folder's request, so the folders and
  // their secrets are read as of one time.
  Pairs asOf;
  if (!o.asOf.empty()) asOf.emplace_back("as_of", o.asOf);
  Result<std::vector<vault::Folder>> folders = client.json<std::vector<vault::Folder>>(
      "GET", base + "/paths" + (asOf.empty() ? "" : "?" + queryString(asOf)), std::nullopt);
  if (!folders) return fail(folders.error());
  std::vector<Secret> all;
  for (const vault::Folder& folder : *folders) {
    if (!under(folder.path)) continue;
    // A fresh copy for each folder; adding to asOf itself would pile up one path parameter per
    // folder.
    Pairs query = asOf;
    query.emplace_back("path", folder.path);
    Result<std::vector<Secret>> list =
        client.json<std::vector<Secret>>("GET", base + "/secrets?" + queryString(std::move(query)), std::nullopt);
    if (!list) return fail(list.error());
    all.insert(all.end(), std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
  }
  // An empty result prints as null, not as an empty list; scripts that read the output may depend
  // on it.
  if (wantsJSON(o.format)) return printAnswer(all.empty() ? "null" : json::encode(all));
  table("PATH\tNAME\tVERSION\tUPDATED\tBY", [&](TableWriter& t) {
    for (const Secret& s : all)
      t.row({s.path, s.name, std::to_string(s.version), secondsText(s.createdAt), s.createdBy});
  });
  return {};
}

// execvp's search: the name itself when it holds a "/", else the first
// executable regular file of that name on PATH.
Result<std::string> lookPath(const std::string& file) {
  auto executable = [](const std::string& path) {
    struct stat st{};
    // The regular-file test matters because directories usually have the execute bit too and would
    // pass access on their own.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (file.find('/') != std::string::npos) {
    if (executable(file)) return file;
    return fail(Error::internal("exec: " + quoteGo(file) + ": " + errnoText(errno == 0 ? ENOENT : errno)));
  }
  std::string path = getenvText("PATH");
  std::string_view rest = path;
  for (;;) {
    const std::size_t colon = rest.find(':');
    // At the last entry colon is npos, and substr then takes all that remains.
    std::string dir(rest.substr(0, colon));
    // An empty PATH entry means the current directory: "/bin::/usr/bin" is searched as /bin, then
    // ".", then /usr/bin. An empty PATH gives the single entry ".".
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + file;
    if (executable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return fail(Error::internal("exec: " + quoteGo(file) + ": executable file not found in $PATH"));
}

// Only standard input, output and error reach the program: every other
// descriptor (whatever a library opened, marked or not) closes on exec.
void closeOnExec() {
  // Marks descriptors 3 and up instead of closing them, so they stay usable here if execve fails.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: each descriptor that /proc/self/fd lists.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    // The entries "." and ".." turn into 0 and are skipped with the standard three. The
    // directory's own descriptor is left out because closedir closes it below.
    if (fd > 2 && fd != ::dirfd(dir)) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  ::closedir(dir);
}

// Returns only on failure: when execve succeeds, this process image is gone and nothing after the
// call runs, here or in the caller. The command must have at least one element.
Result<void> runWith(const Pairs& secrets, std::span<const std::string> command, bool allowUnsafe) {
  Result<std::string> program = lookPath(command[0]);
  if (!program) return fail(program.error());
  std::vector<std::string> current;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) current.emplace_back(*e);
  Result<std::vector<std::string>> childEnvironment = childEnv(current, secrets, allowUnsafe);
  if (!childEnvironment) return fail(childEnvironment.error());

  std::vector<char*> argv, envp;
  // The program sees its name as the user typed it in argv[0], while execve gets the path that
  // lookPath found. The cast is there because execve takes char* const[]; it does not change the
  // strings.
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // These pointers lead into the strings of childEnvironment, which must not be changed, moved or
  // freed before execve.
  for (std::string& e : *childEnvironment) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Text still in the stdio buffers would be lost when the process image is replaced.
  std::fflush(stdout);
  std::fflush(stderr);
  closeOnExec();
  ::execve(program->c_str(), argv.data(), envp.data());
  // Saved at once, because the wiping and string building below may change errno.
  const int err = errno;
  for (std::string& e : *childEnvironment) wipe(e.data(), e.size());
  // The per-variable limit was checked in childEnv, but the total of arguments and environment has
  // a limit of its own, which only execve reports.
  if (err == E2BIG)
    return fail(Error::internal("exec " + *program +
                                ": the secrets, the rest of the environment and the arguments together are more "
                                "than the system lets a program start with (" + errnoText(err) + ")"));
  return fail(Error::internal("exec " + *program + ": " + errnoText(err)));
}

// Overwrites the values but leaves names and element count as they were; importFile uses both
// after calling this.
void wipePairs(Pairs& pairs) {
  for (auto& [name, value] : pairs) wipe(value.data(), value.size());
}

// The longest "NAME=value" text of one environment variable, with its NUL:
// Linux takes at most 32 pages.
std::size_t maxEnvEntry() {
  // With 4,096-byte pages this gives 131,072 bytes, or 128 KiB. The same page size is assumed when
  // sysconf gives no answer.
  const long page = ::sysconf(_SC_PAGESIZE);
  return 32 * static_cast<std::size_t>(page > 0 ? page : 4096);
}

}  // namespace

// An exact, case-sensitive match against variables that make the loader, a shell, an interpreter
// or git load or run something else. childEnv applies it to the secrets and not to variables the
// caller already had.
bool unsafeEnvName(std::string_view name) {
  static constexpr std::string_view names[] = {
      "LD_PRELOAD",    "LD_LIBRARY_PATH", "LD_AUDIT",   "DYLD_INSERT_LIBRARIES", "DYLD_LIBRARY_PATH",
      "BASH_ENV",      "ENV",             "IFS",        "NODE_OPTIONS",          "PYTHONSTARTUP",
      "PYTHONPATH",    "PERL5OPT",        "RUBYOPT",    "GIT_SSH_COMMAND"};
  for (const std::string_view n : names)
    if (n == name) return true;
  return false;
}

// Accepts ASCII letters, digits and underscores, with no digit first: "_1" passes, while "1A",
// "A-B" and the empty name do not. The ranges are spelled out so that the locale plays no part.
bool shellName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// Builds the program's environment as "NAME=value" strings, sorted by name through the map. The
// current variables go in first and the secrets second, so a secret replaces a variable of the
// same name. The first secret that cannot be passed on fails the whole call. The caller has to
// wipe the strings it gets back.
Result<std::vector<std::string>> childEnv(std::span<const std::string> current,
                                          std::span<const std::pair<std::string, std::string>> secrets,
                                          bool allowUnsafe) {
  std::map<std::string, std::string> vars;
  for (const std::string& entry : current) {
    // Splits at the first "=", so "A=b=c" gives the name A and the value "b=c". An entry without
    // "=" is all name, and comes out as "NAME=".
    const std::size_t eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    // Drops this tool's own settings, which can include credentials such as CINDERVALE_UNSEAL_KEY,
    // and the variables with which a GitHub Actions job requests an identity token.
    if (name.starts_with("CINDERVALE_") || name == "ACTIONS_ID_TOKEN_REQUEST_URL" ||
        name == "ACTIONS_ID_TOKEN_REQUEST_TOKEN")
      continue;
    vars[std::move(name)] = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
  }
  for (const auto& [name, value] : secrets) {
    if (unsafeEnvName(name) && !allowUnsafe)
      return fail(Error::internal("refusing to put secret " + name +
                                  " in the environment: a variable of that name makes programs load or run code. "
                                  "Rename the secret, or pass --allow-unsafe-names if that is what it is for"));
    // An environment string ends at its first NUL, so the program would silently receive a
    // shortened value.
    if (value.find('\0') != std::string::npos)
      return fail(Error::internal("secret " + name + " contains a NUL byte and cannot be put in an environment variable"));
    // The 2 counts the "=" and the closing NUL. At a limit of 131,072 bytes, the name API_KEY
    // leaves room for a value of 131,063 bytes: 7 + 131,063 + 2 is exactly the limit and still
    // passes.
    if (name.size() + value.size() + 2 > maxEnvEntry())
      return fail(Error::internal("secret " + name + " is too large for an environment variable: with its name it " +
                                  "takes " + std::to_string(name.size() + value.size() + 2) + " bytes, and the " +
                                  "system's limit is " + std::to_string(maxEnvEntry()) + " (" +
                                  std::to_string(maxEnvEntry() / 1024) + " KiB)"));
    vars[name] = value;
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [name, value] : vars) {
    out.push_back(name + "=" + value);
    // The value now lives in out, so the map's copy is cleared before the map is freed.
    wipe(value.data(), value.size());
  }
  return out;
}

namespace {

// Each only() list names the commands that take the flag that follows it; a new command that needs
// one has to be added to its list.
void declare(FlagSet& flags, SecretOptions& o) {
  projectFlags(flags, &o.project, &o.env, "project (default $CINDERVALE_PROJECT)",
               "environment (default $CINDERVALE_ENV)");
  flags.text("path", &o.path, "/", "path of the secrets inside the environment");
  flags.only({"get"}).integer("version", &o.version, 0, "version to read; 0 or less means the newest");
  flags.only({"get", "list", "export", "run"}).text("as-of", &o.asOf, "", "RFC 3339 time whose state is read");
  flags.only({"rollback"}).text("to", &o.to, "", "RFC 3339 time to restore to");
  // Export has its own --format, with dotenv as default, and the next line gives other commands
  // the shared one. Both fill o.format, so a command must not appear in both lists.
  flags.only({"export"}).choice("format", &o.format, "dotenv", {"dotenv", "json"}, "export format: dotenv or json");
  addFormatFlag(flags.only({"list", "history", "get", "set", "delete", "import", "rollback"}), &o.format);
  flags.only({"list"}).boolean("recursive", &o.recursive, false, "list every path at or under --path, with a PATH column");
  flags.only({"run"}).boolean("allow-unsafe-names", &o.allowUnsafe, false,
                              "let run put secrets with names such as LD_PRELOAD into the environment");
}

// Options may come anywhere, except after the command that run starts.
std::vector<std::string> parseSecretArgs(FlagSet& flags, std::span<const std::string> args) {
  std::vector<std::string> positional;
  std::vector<std::string> rest(args.begin(), args.end());
  for (;;) {
    // Parsing stops at the first positional argument and returns it with all that follows. For
    // "NAME --path /x", the first pass returns all three, NAME is kept, and the second pass reads
    // --path and returns nothing, which ends the loop.
    std::vector<std::string> after = parseOrExit(flags, rest);
    if (after.empty()) break;
    // For run, everything from the first positional argument on is the command, so in "run ls -l"
    // the -l goes to ls and is not parsed here.
    if (flags.name() == "run") {
      positional = std::move(after);
      break;
    }
    positional.push_back(after.front());
    rest.assign(after.begin() + 1, after.end());
  }
  return positional;
}

// ---- what the commands share ----

// The path of the environment, which every secret command needs.
Result<std::string> environmentPath(std::string_view command, const SecretOptions& o) {
  // Checked before any client is made, so a missing project or environment is reported without
  // contacting the server.
  if (o.project.empty() || o.env.empty())
    return fail(Error::internal(std::string(command) + " needs -p PROJECT and -e ENV"));
  return "/v1/projects/" + pathSegment(o.project) + "/envs/" + pathSegment(o.env);
}

// The query of a request in the folder, at --as-of when given.
std::string folderQuery(const SecretOptions& o, Pairs extra = {}) {
  // The path is always sent, even when it is the default "/"; as_of is added only when --as-of was
  // given.
  extra.emplace_back("path", o.path);
  if (!o.asOf.empty()) extra.emplace_back("as_of", o.asOf);
  return "?" + queryString(std::move(extra));
}

Result<void> needsOneName(std::string_view command, const std::vector<std::string>& args) {
  if (args.size() != 1)
    return fail(Error::internal(std::string(command) + " needs exactly one argument: the secret name"));
  return {};
}

// The secrets of the folder with their values, for export and run.
Result<Pairs> folderValues(Client& client, const std::string& base, const SecretOptions& o) {
  // The listing leaves the values to an explicit request, hence values=true. The caller owns the
  // returned pairs and has to wipe them with wipePairs.
  Result<std::vector<Secret>> list =
      client.json<std::vector<Secret>>("GET", base + "/secrets" + folderQuery(o, {{"values", "true"}}), std::nullopt);
  if (!list) return fail(list.error());
  Pairs secrets;
  for (Secret& s : *list) {
    secrets.emplace_back(s.name, s.value);
    // The pair above holds its own copy, so the decoded one can be cleared at once.
    wipe(s.value.data(), s.value.size());
  }
  return secrets;
}

// ---- the commands ----

Result<void> getSecret(const SecretOptions& o, const std::vector<std::string>& args) {
  Result<std::string> base = environmentPath("get", o);
  if (!base) return fail(base.error());
  if (auto r = needsOneName("get", args); !r) return r;
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  Pairs extra;
  // Zero or a negative number leaves the parameter out, and the request then asks for the newest
  // version.
  if (o.version > 0) extra.emplace_back("version", std::to_string(o.version));
  Result<std::string> answer =
      send(*client, "GET", *base + "/secrets/" + pathSegment(args[0]) + folderQuery(o, std::move(extra)), std::nullopt);
  if (!answer) return fail(answer.error());
  // Has to come before anything secret reaches standard output.
  protectSecretOutput();
  Result<void> printed = printResult<Secret>(*answer, o.format, [](Secret& s) {
    writeOut(s.value + "\n");
    wipe(s.value.data(), s.value.size());
  });
  // The raw response body holds the value as well. It is wiped whether or not printing succeeded,
  // which is why the result is kept and returned afterwards.
  wipe(answer->data(), answer->size());
  return printed;
}

Result<void> setSecret(const SecretOptions& o, const std::vector<std::string>& args) {
  Result<std::string> base = environmentPath("set", o);
  if (!base) return fail(base.error());
  if (auto r = needsOneName("set", args); !r) return r;
  const std::string& name = args[0];
  // The value is read before the client is made, so input that cannot be read fails without a
  // request.
  Result<std::string> value = readValue(name);
  if (!value) return fail(value.error());
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  // An empty value is valid, but from a pipe or a file it is more often an
  // unset variable upstream than a choice: say so.
  const bool emptyFromInput = value->empty() && ::isatty(0) != 1;
  // Moves the value out, so its emptiness has to be tested before this line.
  const wire::SecretBody body{std::move(*value)};
  Result<void> printed = sendAndPrint<wire::VersionAnswer>(
      *client, "PUT", *base + "/secrets/" + pathSegment(name) + folderQuery(o), body, o.format,
      [&](const wire::VersionAnswer& v) { writeOut(name + " set (version " + std::to_string(v.version) + ")\n"); });
  // Printed only after the server accepted the value, and to stderr so that JSON on stdout stays
  // parseable.
  if (printed && emptyFromInput) writeErr("cindervale: stored an empty value for " + name + "\n");
  return printed;
}

Result<void> listSecrets(const SecretOptions& o, const std::vector<std::string>&) {
  Result<std::string> base = environmentPath("list", o);
  if (!base) return fail(base.error());
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  if (o.recursive) return listRecursive(*client, *base, o);
  return printListing<std::vector<Secret>>(*client, *base + "/secrets" + folderQuery(o), o.format,
                                           "NAME\tVERSION\tUPDATED\tBY",
                                           [](TableWriter& t, const std::vector<Secret>& list) {
                                             for (const Secret& s : list)
                                               t.row({s.name, std::to_string(s.version), secondsText(s.createdAt),
                                                      s.createdBy});
                                           });
}

Result<void> deleteSecret(const SecretOptions& o, const std::vector<std::string>& args) {
  Result<std::string> base = environmentPath("delete", o);
  if (!base) return fail(base.error());
  if (auto r = needsOneName("delete", args); !r) return r;
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  const std::string& name = args[0];
  return sendAndPrint<wire::Ok>(*client, "DELETE", *base + "/secrets/" + pathSegment(name) + folderQuery(o),
                                std::nullopt, o.format, [&](const wire::Ok&) {
                                  writeOut(name + " deleted (its history is kept; rollback can restore it)\n");
                                });
}

Result<void> secretHistory(const SecretOptions& o, const std::vector<std::string>& args) {
  Result<std::string> base = environmentPath("history", o);
  if (!base) return fail(base.error());
  if (auto r = needsOneName("history", args); !r) return r;
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  // Deletions show up as versions of their own, told apart by the STATE column.
  return printListing<std::vector<Secret>>(*client, *base + "/secrets/" + pathSegment(args[0]) + "/history" +
                                                        folderQuery(o),
                                           o.format, "VERSION\tWHEN\tBY\tSTATE",
                                           [](TableWriter& t, const std::vector<Secret>& list) {
                                             for (const Secret& s : list)
                                               t.row({std::to_string(s.version), secondsText(s.createdAt),
                                                      s.createdBy, s.deleted ? "deleted" : "set"});
                                           });
}

Result<void> importFile(const SecretOptions& o, const std::vector<std::string>& args) {
  Result<std::string> base = environmentPath("import", o);
  if (!base) return fail(base.error());
  if (args.size() != 1) return fail(Error::internal("import needs exactly one argument: a dotenv file"));
  // The whole file is read before the first request, so a file that cannot be read or parsed
  // changes nothing on the server.
  Result<Pairs> imported = readImportFile(args[0]);
  if (!imported) return fail(imported.error());
  Result<Client> client = newClient();
  if (!client) {
    wipePairs(*imported);
    return fail(client.error());
  }
  const auto total = static_cast<int64_t>(imported->size());
  Progress progress("importing", "secrets");
  int64_t sent = 0;
  // One request per secret, in file order, with no transaction around them. If the third of five
  // fails, the first two stay stored and the last two are never sent.
  for (auto& [key, val] : *imported) {
    const wire::SecretBody body{val};
    Result<wire::VersionAnswer> v =
        client->json<wire::VersionAnswer>("PUT", *base + "/secrets/" + pathSegment(key) + folderQuery(o), body);
    if (!v) {
      wipePairs(*imported);
      // The key is still readable here because wipePairs clears only the values; it tells the user
      // which secret failed.
      return fail(v.error().wrap(key));
    }
    progress.update(++sent, total);
  }
  progress.finish(sent, total);
  wipePairs(*imported);
  if (wantsJSON(o.format)) {
    // The size is still the number imported, since wiping overwrites the values without removing
    // elements.
    printJSON(ImportAnswer{static_cast<int64_t>(imported->size())});
  } else {
    writeOut("imported " + std::to_string(imported->size()) + " secrets into " + o.project + "/" + o.env + "\n");
  }
  return {};
}

Result<void> rollBack(const SecretOptions& o, const std::vector<std::string>&) {
  Result<std::string> base = environmentPath("rollback", o);
  if (!base) return fail(base.error());
  if (o.to.empty()) return fail(Error::internal("rollback needs --to TIME"));
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  // Sends no folder query: the request addresses the whole environment, so --path does not narrow
  // a rollback.
  return sendAndPrint<wire::ChangedAnswer>(*client, "POST", *base + "/rollback", wire::RollbackBody{o.to}, o.format,
                                           [&](const wire::ChangedAnswer& c) {
                                             writeOut(o.project + "/" + o.env + " restored to " + o.to + ": " +
                                                      std::to_string(c.changed) + " secrets changed\n");
                                           });
}

Result<void> exportSecrets(const SecretOptions& o, const std::vector<std::string>&) {
  Result<std::string> base = environmentPath("export", o);
  if (!base) return fail(base.error());
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  Result<Pairs> secrets = folderValues(*client, *base, o);
  if (!secrets) return fail(secrets.error());
  protectSecretOutput();
  // Starts as success. A failure in the loop is stored here and leaves by break, so that the wipe
  // at the end still runs.
  Result<void> done;
  if (o.format == "json") {
    // The map makes one JSON object with its names in sorted order. It is a second copy of the
    // values, so it gets its own wipe.
    std::map<std::string, std::string> byName(secrets->begin(), secrets->end());
    printJSON(byName);
    for (auto& [k, v] : byName) wipe(v.data(), v.size());
  } else {
    for (const auto& [key, val] : *secrets) {
      // A name a shell cannot assign is skipped with a warning and does not fail the export; the
      // remaining secrets are still written.
      if (!shellName(key)) {
        writeErr("cindervale: " + key +
                 " is not a valid shell variable name and was left out; use --format json to export it\n");
        continue;
      }
      // Stops the export with an error, but lines for earlier secrets have already been written.
      if (val.find('\0') != std::string::npos) {
        done = fail(Error::internal("secret " + key +
                                    " contains a NUL byte and cannot be written as dotenv; use --format json"));
        break;
      }
      // The value is still exported; the warning is for readers of dotenv files that treat its
      // quoting differently from a shell.
      if (const std::string caveat = dotenvCaveat(val); !caveat.empty())
        writeErr("cindervale: " + key + " " + caveat +
                 "; only a shell and import read it back exactly (use --format json for exact values)\n");
      std::string line = key + "=" + quoteDotenv(val) + "\n";
      writeOut(line);
      wipe(line.data(), line.size());
    }
  }
  wipePairs(*secrets);
  return done;
}

Result<void> runWithSecrets(const SecretOptions& o, const std::vector<std::string>& command) {
  Result<std::string> base = environmentPath("run", o);
  if (!base) return fail(base.error());
  if (command.empty()) return fail(Error::internal("run needs a command after --"));
  // Declared outside the block so that the values outlive the client, which is destroyed at the
  // closing brace.
  Result<Pairs> secrets;
  {
    // The connection to the server ends here; the program must not inherit it.
    Result<Client> client = newClient();
    if (!client) return fail(client.error());
    secrets = folderValues(*client, *base, o);
  }
  if (!secrets) return fail(secrets.error());
  // When the program starts, this call does not return; the wipe and return below serve the
  // failure case.
  Result<void> ran = runWith(*secrets, command, o.allowUnsafe);
  wipePairs(*secrets);
  return ran;
}

// Every handler has the same signature so that it fits this table; those that take no positional
// arguments leave the parameter unnamed.
constexpr Subcommand<SecretOptions> kCommands[] = {
    {"get", getSecret},         {"set", setSecret},         {"list", listSecrets},
    {"delete", deleteSecret},   {"history", secretHistory}, {"import", importFile},
    {"export", exportSecrets},  {"rollback", rollBack},     {"run", runWithSecrets},
};

}  // namespace

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid.
const Family& secretCommands() {
  static const Family family(declare, kCommands, parseSecretArgs);
  return family;
}

}  // namespace cv::cli
