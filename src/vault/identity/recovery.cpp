/*
 * Restores an administrator in one transaction: finds or creates the identity, enables it, ensures
 * a permanent admin binding and inserts a new credential. The secret is generated first; the
 * database gets only its hash, and the caller gets the plain text only on success. One audit entry
 * is shared by both outcomes, appended inside the transaction on success and recorded separately
 * after a failure.
 */
#include "vault/identity/recovery.h"

#include <fmt/format.h>

#include "common/text.h"
#include "crypto/crypto.h"
#include "db/database.h"
#include "vault/core/envelope.h"
#include "vault/core/ids.h"
#include "vault/core/store.h"

namespace cv::vault {

Result<Credential> Recovery::RecoverAdmin(std::string_view identity) {
  // Both name checks come before the entry exists, so a refused name leaves no audit record.
  if (auto r = validName("identity", identity); !r) return fail(r.error());
  if (isReservedName(identity))
    return fail(ErrorKind::InvalidRequest,
                quoteGo(identity) + " is a name the server uses for itself in the audit log");

  Credential cred{newID("cred"), newBearer("cvs_"), std::string(identity), 0};
  const auto secretHash = crypto::HashToken(cred.clientSecret);
  Entry entry{.actor = "operator",
              .action = "identity:recover-admin",
              .resource = "identity/" + cred.identity + "/credential/" + cred.clientID};

  // The attempt and the record of its failure share one store limit.
  const db::Deadline deadline(db::Clock::now() + store_.limit());
  auto done = envelope_.system([&](core::Tx& tx) -> Result<void> {
    const Instant now = tx.tick();
    std::string id;
    bool created = false, enabled = false, bound = false;
    auto found = tx.queryRow("SELECT id, disabled FROM identities WHERE name=?", {cred.identity});
    if (!found) return fail(found.error());
    if (*found) {
      id = (**found).text(0);
      if ((**found).integer(1) != 0) {
        if (auto r = tx.exec("UPDATE identities SET disabled=0 WHERE id=?", {id}); !r) return fail(r.error());
        enabled = true;
      }
    } else {
      id = newID("id");
      if (auto r = tx.exec("INSERT INTO identities (id, name, kind, created_at) VALUES (?,?,'user',?)",
                           {id, cred.identity, now});
          !r)
        return fail(r.error());
      created = true;
    }
    // Only a binding without expiry counts. An identity whose admin role is due to expire gets a
    // second, permanent binding.
    auto binding = tx.queryRow("SELECT id FROM bindings WHERE identity_id=? AND role='admin' AND expires_at=0", {id});
    if (!binding) return fail(binding.error());
    if (!*binding) {
      if (auto r = tx.exec("INSERT INTO bindings (id, identity_id, role, expires_at, created_by, created_at)"
                           " VALUES (?,?,'admin',0,'operator',?)",
                           {newID("bind"), id, now});
          !r)
        return fail(r.error());
      bound = true;
    }
    // The first administrator's credential has the same settings: 15
    // minute tokens, any address, no expiry.
    if (auto r = tx.exec("INSERT INTO credentials (id, identity_id, secret_hash, cidrs, token_ttl, expires_at,"
                         " revoked, created_at) VALUES (?,?,?,'',900,0,0,?)",
                         {cred.clientID, id, ByteView(secretHash), now});
        !r)
      return fail(r.error());
    entry.outcome = "ok";
    entry.detail = fmt::format("recover created={} enabled={} bound={}", created, enabled, bound);
    // Appended in the same transaction as the changes, so if the record cannot be written, the
    // recovery fails too.
    return tx.append(entry);
  });
  if (done) return cred;
  // The credential was not stored, so its secret is erased from memory before the error is
  // reported.
  wipe(cred.clientSecret.data(), cred.clientSecret.size());
  // The entry is reused, so sequence and time are cleared to keep the undone attempt's values out
  // of the failure record.
  entry.seq = 0;
  entry.time = 0;
  entry.outcome = "error";
  entry.detail = publicError(done.error());
  // The original error's kind is kept even when auditing fails too; only the message grows.
  if (auto audited = envelope_.record(entry); !audited)
    return fail(Error{done.error().kind, done.error().message + " (and the audit log could not be written)"});
  return fail(done.error());
}

}  // namespace cv::vault
