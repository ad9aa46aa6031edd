// Operator tools that work on the vault's storage without a server and
// without the unseal key: audit verification for auditors, who hold only
// the vault's audit public key, and an online backup of a SQLite vault.
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cli/cli.h"
#include "cli/client.h"
#include "cli/flags.h"
#include "db/database.h"
#include "vault/vault.h"

namespace cv::cli {
namespace {

// The saved answer of the audit public key route.
struct PublicKeyFile {
  std::string algorithm;
  std::string publicKey;
  static constexpr auto jsonFields = std::make_tuple(json::field("algorithm", &PublicKeyFile::algorithm),
                                                     json::field("public_key", &PublicKeyFile::publicKey));
};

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
  if (auto saved = json::decode<PublicKeyFile>(*text, json::DecodeOptions{.allowTrailingData = true})) {
    if (saved->algorithm != "Ed25519+ML-DSA-65")
      return fail(Error::internal(path + ": the key is for " + quoteGo(saved->algorithm) +
                                  ", not the audit signer's Ed25519+ML-DSA-65"));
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
    return fail(Error::internal(path + ": not an audit public key (the answer of GET /v1/audit/public-key)"));
  key.resize(length);
  return key;
}

Result<std::unique_ptr<db::Database>> openForReading(const std::string& location) {
  if (db::isPostgresLocation(location)) return db::openPostgres(location);
  return db::openSqliteReadOnly(location);
}

// The vault signs every 50th entry.
constexpr int64_t kCheckpointEvery = 50;

void writeOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

namespace {

struct OfflineOptions {
  std::string location, keyFile;
};

void declareOffline(FlagSet& flags, OfflineOptions& o) {
  flags.text("db", &o.location, "", "the vault's SQLite file or postgres:// URL (read only)");
  flags.text("public-key", &o.keyFile, "", "the vault's audit public key, as saved from GET /v1/audit/public-key");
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

  // The key stored in the vault says nothing an attacker with the file
  // could not change; it only tells a wrong key file from a forged log.
  auto stored = (*db)->queryRow("SELECT v FROM meta WHERE k='audit_public'");
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(Error::internal(location + " holds no vault"));
  const std::string_view storedKey = (**stored)[0].bytes();
  const bool sameKey = storedKey.size() == key->size() &&
                       std::memcmp(storedKey.data(), key->data(), key->size()) == 0;

  if (!sameKey)
    return fail(Error::internal("AUDIT LOG FAILED VERIFICATION: the public key is not the audit signer this vault "
                                "names (a wrong key file, or a vault whose signer was replaced)"));

  auto report = vault::verifyChain(**db, *key, kCheckpointEvery);
  if (!report) return fail(report.error());
  if (!report->ok) return fail(Error::internal("AUDIT LOG FAILED VERIFICATION: " + report->problem));
  writeOut(auditSummary(*report));
  return {};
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
  if (auto r = db::backupSqlite(from, to); !r) return fail(r.error());
  writeOut("backup written to " + to + " (it holds every secret: keep it as safe as the vault)\n");
  return {};
}

}  // namespace cv::cli
