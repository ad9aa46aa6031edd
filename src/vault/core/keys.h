// The vault's keys: the root key, unwrapped from an unseal recipient when
// the vault opens; the audit signer, sealed under the root key; and the
// project keys, each sealed under the root key in its project's row and
// kept opened by project name once read.
//
// Keys never leave this type except a project key handed to the operation
// that asked for it. The root key and the signer are set once at open and
// wiped when the vault closes; the project-key cache belongs to the vault
// lock (projectKey takes a core::Tx, which only exists under it) and is
// emptied by the envelope whenever a transaction that may have read a key
// is rolled back.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "common/bytes.h"
#include "common/error.h"

namespace cv::db {
class Executor;
}  // namespace cv::db

namespace cv::vault {

inline constexpr std::string_view kUnsealPrefix = "cindervale-unseal-v1:";
inline constexpr std::string_view kRootLabel = "cindervale/root/v1";
inline constexpr std::string_view kSignerLabel = "cindervale/audit-signer/v1";

// "cindervale-unseal-v1:" and the 32-byte seed in unpadded base64url; the
// decoder trims surrounding blanks first.
std::string encodeUnseal(ByteView seed);
Result<SecretBytes> decodeUnseal(std::string_view text);
// A fresh unseal key text and its 1,216-byte public key.
Result<std::pair<std::string, Bytes>> NewUnsealKey();

namespace core {

class Tx;

class Keys {
 public:
  Keys() = default;
  ~Keys() { wipe(); }
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;

  // Sealing under the root key with a label (the project keys, the single
  // sign-on settings, sign-in codes); "the vault is closed" once wiped.
  Result<Bytes> seal(ByteView plaintext, ByteView label) const;
  Result<SecretBytes> open(ByteView sealed, ByteView label) const;
  // The root key wrapped to one more unseal recipient.
  Result<Bytes> wrapRoot(ByteView recipientPublic) const;

  // The audit signer's public key, and its signature of a checkpoint.
  const Bytes& signerPublic() const { return signPub_; }
  Result<Bytes> signCheckpoint(ByteView message) const;

  // The project's id and opened key, by name; NotFound "project <name>"
  // when there is none.
  Result<std::pair<std::string, SecretBytes>> projectKey(Tx& tx, std::string_view name);
  // A new project key's sealed form for the project with that id, which
  // opens only under that id.
  Result<Bytes> sealProjectKey(std::string_view projectID, ByteView key) const;

 private:
  friend class Core;
  friend class Envelope;

  // Unwraps the root key with the first recipient the seed opens, then the
  // signer (the vault opening, before anything else uses the connection).
  Result<void> unseal(db::Executor& db, ByteView seed);
  // After a rollback: a key read inside it may name nothing stored (the
  // caller holds the vault lock).
  void forgetProjectKeys() { projectKeys_.clear(); }
  // Overwrites every key with zeros (the caller holds the vault lock).
  void wipe();

  SecretBytes root_;
  SecretBytes signPriv_;
  Bytes signPub_;
  // Opened project keys by project name (under the vault lock). Projects
  // are never renamed or deleted and their keys never change, so an entry
  // stays valid for the life of the vault.
  std::map<std::string, std::pair<std::string, SecretBytes>, std::less<>> projectKeys_;
};

}  // namespace core
}  // namespace cv::vault
