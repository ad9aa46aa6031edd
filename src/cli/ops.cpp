// Operator tools that work on the vault's storage without a server and
// without the unseal key: audit verification for auditors, who hold only
// the vault's audit public key, and an online backup of a SQLite vault.
#include <sodium.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "api/wire/core.h"
#include "cli/cli.h"
#include "cli/client.h"
#include "cli/flags.h"
#include "cli/format.h"
#include "cli/progress.h"
#include "db/database.h"
#include "vault/vault.h"

namespace cv::cli {
namespace {

Result<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(osError("read", path, errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail(osError("read", path, errno));
  return text.str();
}

// The public key from the saved JSON answer, or from a file holding just
// its base64 text.
Result<Bytes> readPublicKey(const std::string& path) {
  auto text = readText(path);
  if (!text) return fail(text.error());
  std::string encoded;
  if (auto saved = json::decode<wire::AuditPublicKey>(*text, json::DecodeOptions{.allowTrailingData = true})) {
    if (saved->algorithm != wire::kAuditKeyAlgorithm)
      return fail(Error::internal(path + ": the key is for " + quoteGo(saved->algorithm) + ", not the audit signer's " +
                                  std::string(wire::kAuditKeyAlgorithm)));
    encoded = saved->publicKey;
  } else {
    encoded = *text;
    while (!encoded.empty() && std::isspace(static_cast<unsigned char>(encoded.back()))) encoded.pop_back();
  }
  Bytes key(encoded.size());
  std::size_t length = 0;
  if (sodium_base642bin(key.data(), key.size(), encoded.data(), encoded.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length == 0)
    return fail(Error::internal(path + ": not an audit public key (what cindervale audit public-key prints)"));
  key.resize(length);
  return key;
}

// The storage as the check reads it: nothing it holds is trusted, and no
// statement may run without end. A SQLite file is opened read-only with its
// schema untrusted (openSqliteUntrusted); a PostgreSQL session is made
// read-only, with a time limit per statement.
Result<std::unique_ptr<db::Database>> openForReading(const std::string& location) {
  if (!db::isPostgresLocation(location)) return db::openSqliteUntrusted(location);
  auto db = db::openPostgres(location);
  if (!db) return fail(db.error());
  for (const char* setting : {"SET default_transaction_read_only = on", "SET statement_timeout = '60s'"})
    if (auto r = (*db)->exec(setting); !r) return fail(r.error());
  return db;
}

// The vault signs every 50th entry.
constexpr int64_t kCheckpointEvery = 50;

vault::AuditReport failed(std::string problem) {
  vault::AuditReport report;
  report.problem = std::move(problem);
  return report;
}

// What a table the check reads is, as the store's catalogue says: "table"
// for a plain table, empty when there is none of that name, else its kind
// ("view", "virtual table", "materialized view", ...).
Result<std::string> relationKind(db::Database& db, std::string_view name) {
  if (db.store() == db::Store::Sqlite) {
    // A virtual table is listed as a table without pages of its own.
    auto row = db.queryRow("SELECT type, rootpage FROM sqlite_schema WHERE name=? COLLATE NOCASE", {name});
    if (!row) return fail(row.error());
    if (!*row) return std::string();
    const std::string type = (**row).text(0);
    if (type == "table" && (**row).integer(1) == 0) return std::string("virtual table");
    return type;
  }
  auto row = db.queryRow("SELECT relkind::text FROM pg_class WHERE oid = to_regclass(?)", {name});
  if (!row) return fail(row.error());
  if (!*row) return std::string();
  static const std::map<std::string, std::string, std::less<>> kinds = {
      {"r", "table"}, {"v", "view"}, {"m", "materialized view"}, {"f", "foreign table"}, {"p", "partitioned table"}};
  const auto kind = kinds.find((**row).text(0));
  return kind == kinds.end() ? std::string("relation of kind ") + (**row).text(0) : kind->second;
}

// The first of the vault's tables that the check reads and that is not a
// plain table; empty when all are. A view or a virtual table in the place of
// one could answer anything, or never answer.
Result<std::string> tableProblem(db::Database& db, const std::string& location) {
  for (const std::string_view name : {"meta", "audit", "audit_checkpoints"}) {
    auto kind = relationKind(db, name);
    if (!kind) return fail(kind.error());
    if (kind->empty() && name == "meta") return fail(Error::internal(location + " holds no vault"));
    if (kind->empty()) return std::string(name) + " is missing: the table was deleted";
    if (*kind != "table") return std::string(name) + " is a " + *kind + ", not the vault's table";
  }
  return std::string();
}

// The newest entry's sequence number, for the progress line alone: 0 (not
// known) when the store cannot tell.
int64_t headSequence(db::Database& db) {
  auto row = db.queryRow("SELECT max(seq) FROM audit");
  return row && *row ? (**row).integer(0) : 0;
}

// The report of the check; a file that fails it before the chain is walked
// gives a report with that problem alone. The walk's progress goes to
// `progress`, as entries checked of the newest entry's number.
Result<vault::AuditReport> verifyStorage(db::Database& db, const std::string& location, const Bytes& key,
                                         Progress& progress) {
  auto problem = tableProblem(db, location);
  if (!problem) return fail(problem.error());
  if (!problem->empty()) return failed(std::move(*problem));

  // The key stored in the vault says nothing an attacker with the file
  // could not change; it only tells a wrong key file from a forged log.
  auto stored = db.queryRow("SELECT v FROM meta WHERE k='audit_public'");
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(Error::internal(location + " holds no vault"));
  const std::string_view storedKey = (**stored)[0].bytes();
  if (storedKey.size() != key.size() || std::memcmp(storedKey.data(), key.data(), key.size()) != 0)
    return failed(
        "the public key is not the audit signer this vault names (a wrong key file, or a vault whose signer was "
        "replaced)");

  const int64_t head = progress.shown() ? headSequence(db) : 0;
  int64_t checked = 0;
  auto report = vault::verifyChain(db, key, kCheckpointEvery, nullptr, [&](int64_t seq) {
    checked = seq;
    progress.update(checked, head);
  });
  if (!report) return fail(report.error().wrap("reading the audit log of " + location));
  progress.finish(checked, head);
  return report;
}

void writeOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

namespace {

struct OfflineOptions {
  std::string location, keyFile, format;
};

void declareOffline(FlagSet& flags, OfflineOptions& o) {
  flags.text("db", &o.location, "", "the vault's SQLite file or postgres:// URL (read only)");
  flags.text("public-key", &o.keyFile, "", "the vault's audit public key, as cindervale audit public-key prints it");
  addFormatFlag(flags, &o.format);
}

struct BackupOptions {
  std::string from, to;
};

void declareBackup(FlagSet& flags, BackupOptions& o) {
  flags.text("db", &o.from, "", "the live vault's SQLite file");
  flags.text("out", &o.to, "", "the new backup file (must not exist)");
}

}  // namespace

void auditOfflineFlags(FlagSet& flags) { describeWith<OfflineOptions>(flags, declareOffline); }
void backupFlags(FlagSet& flags) { describeWith<BackupOptions>(flags, declareBackup); }

Result<void> cmdAuditOffline(std::span<const std::string> args) {
  OfflineOptions o;
  FlagSet flags("audit verify-offline");
  declareOffline(flags, o);
  const auto rest = parseOrExit(flags, args);
  const std::string& location = o.location;
  const std::string& keyFile = o.keyFile;
  if (location.empty() || keyFile.empty() || !rest.empty())
    return fail(Error::internal("usage: cindervale audit verify-offline --db LOCATION --public-key FILE"));

  auto key = readPublicKey(keyFile);
  if (!key) return fail(key.error());
  auto db = openForReading(location);
  if (!db) return fail(db.error());
  Progress progress("checking", "entries");
  auto report = verifyStorage(**db, location, *key, progress);
  if (!report) return fail(report.error());
  return printAuditReport(*report, o.format);
}

Result<void> cmdBackup(std::span<const std::string> args) {
  BackupOptions o;
  FlagSet flags("backup");
  declareBackup(flags, o);
  const auto rest = parseOrExit(flags, args);
  const std::string& from = o.from;
  const std::string& to = o.to;
  if (from.empty() || to.empty() || !rest.empty())
    return fail(Error::internal("usage: cindervale backup --db FILE --out FILE"));
  if (db::isPostgresLocation(from))
    return fail(Error::internal("backup copies SQLite vaults; for PostgreSQL use pg_dump of the vault's database"));
  Progress progress("copying", "pages");
  int64_t copied = 0, pages = 0;
  auto done = db::backupSqlite(from, to, [&](int64_t c, int64_t p) {
    copied = c;
    pages = p;
    progress.update(copied, pages);
  });
  if (!done) return fail(done.error());
  progress.finish(copied, pages);
  writeOut("backup written to " + to + " (it holds every secret: keep it as safe as the vault)\n");
  return {};
}

}  // namespace cv::cli
