// The cindervale command line: one executable that is the server and its
// client. The first argument picks a command; each command parses its own
// flags (flags.h). Failures come back as errors, which the process entry
// writes as "cindervale: <message>" with exit status 1; flag errors end the
// process with status 2 from inside the flag parser.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "json/json.h"

namespace cv::cli {

// "cindervale v0.1.0", the version from the build.
std::string versionLine();

// The help text: plain ASCII, spaces only, every line ending in "\n".
std::string_view helpText();

// ---- usage lines of single commands ----

// "usage: cindervale <synopsis>" for every help entry of `command` ("get",
// "role put"), one per line, with the options its section says all take
// where the synopsis does not name them; empty when the help has no entry
// for it. With `declared` (the names of the command's flags) only those of
// the shared options that the command has.
std::string usageLine(std::string_view command);
std::string usageLine(std::string_view command, std::span<const std::string> declared);

class FlagSet;

// Every command that dispatch runs ("get", "project create", "server"),
// each once: the commands the help documents.
std::vector<std::string> commandNames();

// Declares the flags of the command that `flags` is named after ("get",
// "project create", "server") into it, with targets that the set keeps.
// Each command parses with this same declaration, so its help, the shell
// completion and its parsing agree. A name that is no command declares
// nothing.
void commandFlags(FlagSet& flags);

// The flags of the operator commands, for commandFlags.
void initFlags(FlagSet& flags);
void serverFlags(FlagSet& flags);
void unsealKeyFlags(FlagSet& flags);
void backupFlags(FlagSet& flags);
void auditOfflineFlags(FlagSet& flags);
void recoverAdminFlags(FlagSet& flags);

// Runs the command named by the first argument with the rest. Words whose
// commands this build does not have yet fail with "<command> is not
// available yet".
Result<void> dispatch(std::string_view command, std::span<const std::string> args);

// The process entry: help on standard error and status 2 without a command,
// else dispatch; returns the exit status.
int run(std::span<const std::string> argv);

// ---- process hardening ----

// Keeps this process's memory, which holds keys and secret values, out of
// core files: a core size limit of 0 (soft and hard, inherited by children
// such as the program that run starts) and not dumpable (which also keeps
// other processes of the same user from attaching to it or reading its
// memory). Called first thing by main.
Result<void> disableCoreDumps();

// ---- operator commands, working on the vault's storage directly ----

// init --dir DIR: creates a vault and writes unseal.key and admin.cred
// beside vault.db (or into DIR alone when CINDERVALE_DB names PostgreSQL).
Result<void> cmdInit(std::span<const std::string> args);
// server: opens the vault and serves the API until SIGINT or SIGTERM.
Result<void> cmdServer(std::span<const std::string> args);
// unseal-key: adds an unseal key to an existing vault and writes it to a file.
Result<void> cmdUnsealKey(std::span<const std::string> args);

// ---- offline operator tools ----

// audit verify-offline --db LOCATION --public-key FILE: checks the hash
// chain and every checkpoint signature straight from the storage, opened
// read-only, with only the audit public key.
Result<void> cmdAuditOffline(std::span<const std::string> args);
// backup --db FILE --out FILE: a consistent copy of a live SQLite vault.
Result<void> cmdBackup(std::span<const std::string> args);

// ---- administrator recovery ----
// recover-admin --db FILE --unseal-key-file FILE --out FILE [--identity
// NAME]: without a server, makes the identity an enabled administrator with
// a new credential, written to a new 0600 file; audited as "operator".
Result<void> cmdRecoverAdmin(std::span<const std::string> args);

// ---- shared helpers ----

// Text that holds a secret; its heap block is wiped when released.
using SecretText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// The credential file: indented JSON with "addr" (left out when empty),
// "client_id" and "client_secret", then one line feed.
struct CredFile {
  std::string addr;
  std::string clientID;
  std::string clientSecret;

  static constexpr auto jsonFields = std::make_tuple(json::field("addr", &CredFile::addr, json::omitEmpty),
                                                     json::field("client_id", &CredFile::clientID),
                                                     json::field("client_secret", &CredFile::clientSecret));
};

// Creates `path` exclusively (failing when any entry of that name exists)
// with permission 0600 and writes all of `data`. A failure to close is not
// reported.
Result<void> writeSecretFile(const std::string& path, ByteView data);

// Creates a directory and its missing parents with permission 0700; an
// existing directory is fine.
Result<void> makeDirs(const std::string& path);

// How long the unseal key command may run, and how much longer its output
// is waited for once it has exited or been killed.
struct CommandLimits {
  std::chrono::milliseconds run{60'000};
  std::chrono::milliseconds output{5'000};
};

// The unseal key text, from the first of: the file at `path` (when not
// empty; its whole content), CINDERVALE_UNSEAL_KEY, the output of
// CINDERVALE_UNSEAL_KEY_COMMAND run as /bin/sh -c (trimmed). The variable
// CINDERVALE_UNSEAL_KEY is wiped and removed from the environment first,
// whichever source is used.
Result<SecretText> readUnsealKey(const std::string& path, const CommandLimits& limits = {});

// The environment entries without CINDERVALE_UNSEAL_KEY and CINDERVALE_DB
// (the name being the text before the first "=", or the whole entry).
std::vector<std::string> unsealCommandEnv(std::span<const std::string> entries);

// The system's text for an errno value, starting in lowercase.
std::string errnoText(int errnum);
// "<op> <path>: <reason>" for a failed system call.
Error osError(std::string_view op, std::string_view path, int errnum);

}  // namespace cv::cli
