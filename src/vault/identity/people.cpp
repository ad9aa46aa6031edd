/*
 * Adds a user identity, and a role binding if asked, through the caller's transaction.
 * provisionUser takes a base name from baseName and tries numbered variants until one is neither
 * stored nor reserved, then inserts. An error can come after the identity row is written, so the
 * caller must roll back on failure.
 */
#include "vault/identity/people.h"

#include "db/database.h"
#include "vault/core/access.h"
#include "vault/core/ids.h"

namespace cv::vault {
namespace {

// The name an address's local part gives, before it is made unique.
std::string baseName(std::string_view email) {
  // The last "@" is the separator, as a quoted local part may contain others.
  const std::size_t at = email.rfind('@');
  const std::string_view local = email.substr(0, at == std::string_view::npos ? email.size() : at);
  std::string base;
  bool inRun = false;
  // Works byte by byte: in "josé.m" the two bytes of "é" and the dot form one run, giving "jos-m".
  for (const char raw : local) {
    const char c = (raw >= 'A' && raw <= 'Z') ? static_cast<char>(raw - 'A' + 'a') : raw;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) {
      base.push_back(c);
      inRun = false;
    } else if (!inRun) {
      base.push_back('-');
      inRun = true;
    }
  }
  const std::size_t first = base.find_first_not_of("-_");
  base = first == std::string::npos ? std::string() : base.substr(first, base.find_last_not_of("-_") - first + 1);
  if (base.empty()) base = "user";
  // Cut after trimming and before any suffix, so a numbered name can reach 52 bytes or more.
  if (base.size() > 50) base.resize(50);
  return base;
}

}  // namespace

Result<std::pair<std::string, std::string>> provisionUser(db::Executor& tx, std::string_view email,
                                                          std::string_view role, std::string_view creator,
                                                          Instant now) {
  const std::string base = baseName(email);
  std::string candidate = base;
  for (int n = 2;; ++n) {
    auto taken = tx.queryRow("SELECT COUNT(*) FROM identities WHERE name=?", {candidate});
    if (!taken) return fail(taken.error());
    if ((!*taken || (*taken)->integer(0) == 0) && !isReservedName(candidate)) break;
    // Built from the base each time: "ann", "ann-2", "ann-3".
    candidate = base + "-" + std::to_string(n);
  }
  const std::string id = newID("id");
  if (auto r = tx.exec("INSERT INTO identities (id, name, kind, email, created_at) VALUES (?,?,'user',?,?)",
                       {id, candidate, email, now});
      !r)
    return fail(r.error());
  if (!role.empty())
    if (auto r = tx.exec("INSERT INTO bindings (id, identity_id, role, expires_at, created_by, created_at)"
                         " VALUES (?,?,?,0,?,?)",
                         {newID("bind"), id, role, creator, now});
        !r)
      return fail(r.error());
  return std::pair{id, candidate};
}

}  // namespace cv::vault
