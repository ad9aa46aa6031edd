// recover-admin: the operator's way back in when no administrator can sign
// in. It opens the vault's storage with an unseal key, without a server,
// and writes a new administrator credential to an owner-only file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "cli/cli.h"
#include "cli/flags.h"
#include "vault/identity/recovery.h"
#include "vault/vault.h"

namespace cv::cli {
namespace {

// Writes all of `data` to `fd`.
Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  // Bytes written so far. A write may take fewer bytes than asked: if 100 of 300 go out, the next
  // call starts at offset 100 and asks for 200.
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A signal arrived before anything was written, so done is unchanged and the same range is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(osError("write", path, errno));
    done += static_cast<std::size_t>(n);
  }
  // The credential counts as saved only once fsync succeeds; a failure here makes the caller
  // discard the file.
  if (::fsync(fd) != 0) return fail(osError("fsync", path, errno));
  return {};
}

}  // namespace

namespace {

struct RecoverOptions {
  std::string db, keyFile, out, identity;
};

void declare(FlagSet& flags, RecoverOptions& o) {
  const char* env = std::getenv("CINDERVALE_DB");
  const std::string fromEnv = env ? env : "";
  // When the default comes from CINDERVALE_DB, the usage text is given the variable's name in
  // place of its value, since a Postgres URL can hold a password.
  flags.text("db", &o.db, fromEnv, "vault database file; for Postgres set CINDERVALE_DB=postgres://... instead",
             fromEnv.empty() ? std::optional<std::string>{} : std::optional<std::string>{"$CINDERVALE_DB"});
  flags.text("unseal-key-file", &o.keyFile, "", "file holding the unseal key (or set CINDERVALE_UNSEAL_KEY)");
  flags.text("out", &o.out, "", "file to write the new credential to");
  flags.text("identity", &o.identity, "admin", "administrator to recover; created as a user when absent");
}

}  // namespace

void recoverAdminFlags(FlagSet& flags) { describeWith<RecoverOptions>(flags, declare); }

Result<void> cmdRecoverAdmin(std::span<const std::string> args) {
  FlagSet flags("recover-admin");
  RecoverOptions o;
  declare(flags, o);
  parseOrExit(flags, args);
  const std::string& db = o.db;
  const std::string& keyFile = o.keyFile;
  const std::string& out = o.out;
  const std::string& identity = o.identity;
  if (db.empty() || out.empty()) return fail(Error::internal("recover-admin needs --db and --out"));

  // The file is claimed before the vault is touched, so that a credential is
  // never made whose secret has nowhere to go.
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(osError("open", out, errno));
  // Every failure after the file is claimed must return through here, or an empty or partial file
  // stays behind and O_EXCL refuses the next run with the same --out.
  auto abandon = [&](Error e) -> std::unexpected<Error> {
    ::close(fd);
    ::unlink(out.c_str());
    return fail(std::move(e));
  };

  auto key = readUnsealKey(keyFile);
  if (!key) return abandon(key.error());
  auto opened = vault::Vault::Open(db, std::string_view(*key));
  // Wiped before the result of Open is looked at, so the key text is cleared on failure as well as
  // on success.
  wipe(key->data(), key->size());
  if (!opened) return abandon(opened.error());
  std::unique_ptr<vault::Vault> vault = std::move(*opened);

  auto cred = vault->recovery().RecoverAdmin(identity);
  (void)vault->Close();
  if (!cred) return abandon(cred.error());

  // Copies the secret, so from here it lives in both file and cred, and each is wiped once the
  // text is encoded.
  CredFile file{.clientID = cred->clientID, .clientSecret = cred->clientSecret};
  SecretText text;
  {
    std::string encoded = json::encodeIndented(file) + "\n";
    text.assign(encoded.begin(), encoded.end());
    wipe(encoded.data(), encoded.size());
  }
  wipe(file.clientSecret.data(), file.clientSecret.size());
  wipe(cred->clientSecret.data(), cred->clientSecret.size());
  if (auto r = writeAll(fd, std::string_view(text), out); !r) {
    wipe(text.data(), text.size());
    // By now the vault has already made the credential and abandon removes only the file, so the
    // error carries the client id the operator needs to revoke it.
    return abandon(r.error().wrap("the credential " + cred->clientID + " was made but not saved; revoke it"));
  }
  wipe(text.data(), text.size());
  ::close(fd);

  // The report gives the client id and the file's path but not the secret, because it goes to
  // standard output.
  const std::string report = "Wrote a new administrator credential for " + identity + " to " + out +
                             " (client id " + cred->clientID + ").\nSign in with it, then revoke credentials"
                             " you no longer trust.\n";
  std::fwrite(report.data(), 1, report.size(), stdout);
  return {};
}

}  // namespace cv::cli
