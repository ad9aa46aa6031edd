// init: creates a vault and writes the unseal key and the first
// administrator's credential to owner-only files beside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "cli/cli.h"
#include "cli/flags.h"
#include "vault/vault.h"

namespace cv::cli {

// The first ASCII capital is lowered so the reason reads on after a colon, as in "open x: no such
// file or directory".
std::string errnoText(int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return reason;
}

Error osError(std::string_view op, std::string_view path, int errnum) {
  return Error::internal(std::string(op) + " " + std::string(path) + ": " + errnoText(errnum));
}

// Works like mkdir -p: each turn cuts the path at the next "/" and creates that prefix, so "/x/y"
// makes "/x" and then "/x/y". Directories that already exist are accepted, and an empty path
// creates nothing.
Result<void> makeDirs(const std::string& path) {
  std::string prefix;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    prefix = path.substr(0, next);
    pos = next + 1;
    if (prefix.empty() || prefix.back() == '/') continue;  // the root, or a doubled "/"
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    // Saved at once, because the stat below may overwrite errno.
    const int err = errno;
    struct stat st{};
    // EEXIST also comes back for a plain file, so the type decides. stat follows links, so a
    // symlink to a directory passes.
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return fail(osError("mkdir", prefix, ENOTDIR));
    }
    return fail(osError("mkdir", prefix, err));
  }
  return {};
}

// Fails if the path exists, even as a symlink, because of O_EXCL; a caller that replaces a file
// must unlink it first or write under another name. The mode is set at creation, so the file is
// never open to other users, even briefly.
Result<void> writeSecretFile(const std::string& path, ByteView data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(osError("open", path, errno));
  std::size_t done = 0;
  while (done < data.size()) {
    // write may take only part of the data, so each turn resumes at the offset reached so far.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(osError("write", path, err));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

namespace {

struct InitOptions {
  std::string dir;
};

// Used for both the flag descriptions and the real parse, so the two can't disagree.
void declare(FlagSet& flags, InitOptions& o) { flags.text("dir", &o.dir, "", "directory to create the vault in"); }

}  // namespace

void initFlags(FlagSet& flags) { describeWith<InitOptions>(flags, declare); }

Result<void> cmdInit(std::span<const std::string> args) {
  FlagSet flags("init");
  InitOptions o;
  declare(flags, o);
  parseOrExit(flags, args);
  const std::string& dir = o.dir;
  if (dir.empty()) return fail(Error::internal("init needs --dir"));

  const std::filesystem::path base(dir);
  const char* url = std::getenv("CINDERVALE_DB");
  // An empty CINDERVALE_DB counts as unset and selects the file database.
  const bool postgres = url && *url;
  const std::string location = postgres ? std::string(url) : (base / "vault.db").string();

  // Needed with Postgres too, since the key and credential files still go here.
  if (auto r = makeDirs(dir); !r) return r;
  // Checked before Init, since a leftover key or credential file would otherwise stop
  // writeSecretFile only after the vault had been created. lstat also catches a dangling symlink.
  for (const char* name : {"vault.db", "unseal.key", "admin.cred"}) {
    struct stat st{};
    if (::lstat((base / name).c_str(), &st) == 0)
      return fail(Error::internal(std::string(name) + " already exists in " + dir));
  }

  auto boot = vault::Vault::Init(location);
  if (!boot) return fail(boot.error());
  SecretText key(boot->unsealKey.begin(), boot->unsealKey.end());
  key += '\n';
  wipe(boot->unsealKey.data(), boot->unsealKey.size());
  // Written before the credential, so a failure there still leaves the unseal key on disk, without
  // which the data is lost.
  if (auto r = writeSecretFile((base / "unseal.key").string(), view(std::string_view(key))); !r) return r;
  wipe(key.data(), key.size());

  CredFile cred{.clientID = boot->clientID, .clientSecret = boot->clientSecret};
  SecretText credText;
  {
    // The encoder's plain string is wiped as soon as its text has been copied.
    std::string text = json::encodeIndented(cred) + "\n";
    credText.assign(text.begin(), text.end());
    wipe(text.data(), text.size());
  }
  wipe(cred.clientSecret.data(), cred.clientSecret.size());
  wipe(boot->clientSecret.data(), boot->clientSecret.size());
  if (auto r = writeSecretFile((base / "admin.cred").string(), view(std::string_view(credText))); !r) return r;

  const std::string storage = postgres
                                  ? "(database)   the encrypted data is in the Postgres database named by CINDERVALE_DB"
                                  : "vault.db     the encrypted database";
  std::string report = "Vault created in " + dir + "\n\n  " + storage + "\n";
  report +=
      "  unseal.key   opens the database; the server needs it at start. Keep an offline copy:\n"
      "               without an unseal key the data cannot be recovered by anyone.\n"
      "  admin.cred   the first administrator's credential. Use it to create your own\n"
      "               identities, then revoke it.\n"
      "\n"
      "Neither secret was printed. Both files are readable only by you.\n";
  std::fwrite(report.data(), 1, report.size(), stdout);
  return {};
}

}  // namespace cv::cli
