/*
 * Opens the vault's key hierarchy and works with it: a seed unwraps the root key, and the root key
 * opens the audit signer and seals and opens project keys. unseal() has to succeed first, since
 * the sealing calls refuse while root_ is empty, and wipe() brings that refusal back. Project keys
 * are read through the caller's transaction and then served from a map by name.
 */
#include "vault/core/keys.h"

#include "crypto/crypto.h"
#include "db/database.h"
#include "vault/core/envelope.h"
#include "vault/core/ids.h"

namespace cv::vault {

std::string encodeUnseal(ByteView seed) { return std::string(kUnsealPrefix) + base64url(seed); }

Result<SecretBytes> decodeUnseal(std::string_view text) {
  // A key with a newline at its end still decodes; a blank inside it stays and fails in
  // unbase64url.
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  if (!text.starts_with(kUnsealPrefix)) return fail(ErrorKind::InvalidRequest, "not an unseal key");
  return unbase64url(text.substr(kUnsealPrefix.size()));
}

Result<std::pair<std::string, Bytes>> NewUnsealKey() {
  auto r = crypto::GenerateRecipient();
  if (!r) return fail(r.error());
  return std::pair{encodeUnseal(r->seed), std::move(r->publicKey)};
}

namespace core {
namespace {

constexpr std::string_view kProjectKeyLabel = "cindervale/project-key/v1";

Error vaultClosed() { return Error::internal("the vault is closed"); }

// "cindervale/project-key/v1" \0 <project id>: binds a wrapped key to its row.
Bytes projectKeyLabel(std::string_view projectID) {
  Bytes out(kProjectKeyLabel.begin(), kProjectKeyLabel.end());
  // The zero byte keeps the fixed part and the id apart: for the id "p1" the label is 25 + 1 + 2 =
  // 28 bytes.
  out.push_back(0);
  out.insert(out.end(), projectID.begin(), projectID.end());
  return out;
}

}  // namespace

Result<Bytes> Keys::seal(ByteView plaintext, ByteView label) const {
  if (root_.empty()) return fail(vaultClosed());
  return crypto::Seal(root_, plaintext, label);
}

Result<SecretBytes> Keys::open(ByteView sealed, ByteView label) const {
  if (root_.empty()) return fail(vaultClosed());
  return crypto::Open(root_, sealed, label);
}

Result<Bytes> Keys::wrapRoot(ByteView recipientPublic) const {
  if (root_.empty()) return fail(vaultClosed());
  return crypto::WrapTo(recipientPublic, root_, view(kRootLabel));
}

Result<Bytes> Keys::signCheckpoint(ByteView message) const {
  return crypto::Sign(signPriv_, kCheckpointContext, message);
}

Result<Bytes> Keys::sealProjectKey(std::string_view projectID, ByteView key) const {
  return seal(key, projectKeyLabel(projectID));
}

Result<std::pair<std::string, SecretBytes>> Keys::projectKey(Tx& tx, std::string_view name) {
  if (auto it = projectKeys_.find(name); it != projectKeys_.end()) return it->second;
  auto row = tx.queryRow("SELECT id, wrapped_key FROM projects WHERE name=?", {name});
  if (!row) return fail(row.error());
  // The outer result is a failed query, the inner one a query that found no row; only the second
  // is NotFound.
  if (!*row) return fail(ErrorKind::NotFound, "project " + std::string(name));
  std::string id = (**row).text(0);
  // The wrapped key opens only under its own id.
  auto key = open(view((**row)[1].bytes()), projectKeyLabel(id));
  if (!key) return fail(key.error());
  // The id is moved only now, after the label was built from it; failures have returned earlier,
  // so only opened keys are kept.
  auto [it, added] = projectKeys_.emplace(std::string(name), std::pair{std::move(id), std::move(*key)});
  return it->second;
}

Result<void> Keys::unseal(db::Executor& db, ByteView seed) {
  // Every recipient is tried until one opens: there is no index from a key
  // to its row, and a row that does not open is skipped silently.
  auto rows = db.query("SELECT wrapped_root FROM unseal_recipients");
  if (rows) {
    for (const auto& row : *rows) {
      auto root = crypto::Unwrap(seed, row.blob(0), view(kRootLabel));
      if (root) {
        root_ = std::move(*root);
        break;
      }
    }
  }
  // An empty recipient table ends here too, not only a seed that opens none of the rows.
  if (root_.empty()) return fail(Error::internal("unseal key does not open this vault"));

  auto sealed = db.queryRow("SELECT v FROM meta WHERE k='audit_signer'");
  if (!sealed) return fail(sealed.error());
  if (!*sealed) return fail(Error::internal("the vault has no audit signer"));
  auto priv = crypto::Open(root_, (*sealed)->blob(0), view(kSignerLabel));
  if (!priv) return fail(priv.error());
  signPriv_ = std::move(*priv);
  // Derived from the private key just opened, so signerPublic() matches what signCheckpoint()
  // signs with.
  auto pub = crypto::SignerPublic(signPriv_);
  if (!pub) return fail(pub.error());
  signPub_ = std::move(*pub);
  return {};
}

void Keys::wipe() {
  // The zeros go in before clear(), which sets the sizes to 0 and would leave nothing to
  // overwrite.
  cv::wipe(root_.data(), root_.size());
  cv::wipe(signPriv_.data(), signPriv_.size());
  root_.clear();
  signPriv_.clear();
  projectKeys_.clear();
}

}  // namespace core
}  // namespace cv::vault
