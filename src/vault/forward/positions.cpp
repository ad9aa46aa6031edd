/*
 * Keeps one row per destination, read through the store and written through an envelope
 * transaction. createTable works inside the caller's transaction and has to have run before a load
 * or a save.
 */
#include "vault/forward/positions.h"

#include <string>

#include "db/database.h"
#include "vault/core/envelope.h"
#include "vault/core/store.h"

namespace cv::vault::forward {

Result<void> Positions::createTable(db::Executor& tx) {
  auto r = tx.exec(
      "CREATE TABLE IF NOT EXISTS audit_forward_positions (destination TEXT PRIMARY KEY, seq INTEGER NOT NULL,"
      " saved_at INTEGER NOT NULL)");
  if (!r) return fail(r.error());
  return {};
}

Result<int64_t> Positions::load(std::string_view destination) {
  int64_t seq = 0;
  auto r = store_.read([&](db::Executor& q) -> Result<void> {
    auto row = q.queryRow("SELECT seq FROM audit_forward_positions WHERE destination=?", {std::string(destination)});
    if (!row) return fail(row.error());
    // A destination without a row reads as 0, while a failed query is an error, so the two cannot
    // be confused.
    seq = *row ? (*row)->integer(0) : 0;
    return {};
  });
  if (!r) return fail(r.error());
  return seq;
}

Result<void> Positions::save(std::string_view destination, int64_t seq) {
  return envelope_.system([&](core::Tx& tx) -> Result<void> {
    // The upsert serves the first save and later ones alike. It stores seq as given, even when it
    // is lower than the stored one, so a position can also move back.
    auto r = tx.exec(
        "INSERT INTO audit_forward_positions (destination, seq, saved_at) VALUES (?,?,?)"
        " ON CONFLICT(destination) DO UPDATE SET seq=excluded.seq, saved_at=excluded.saved_at",
        {std::string(destination), seq, tx.tick()});
    if (!r) return fail(r.error());
    return {};
  });
}

}  // namespace cv::vault::forward
