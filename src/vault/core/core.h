// The core of an open vault: the store, the keys and the envelope, made
// together by Open and ended together by Close. Every service of the vault
// is built from a Core (or from the parts of it that it needs): it runs its
// operations through envelope(), reads without the lock through store(),
// and opens its project keys through the core::Tx it is handed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "db/deadline.h"
#include "vault/core/clock.h"
#include "vault/core/envelope.h"
#include "vault/core/keys.h"
#include "vault/core/store.h"

namespace cv::vault::core {

struct CoreOptions {
  // The longest any store operation may take (db/deadline.h).
  std::chrono::milliseconds storeLimit = db::kDefaultStoreLimit;
  // The current time; the system clock when empty.
  Clock::Source now;
  // Audit checkpoint interval in entries (none when 0).
  int64_t checkpointEvery = 50;
  // Upgrades of stored data, run after the schema migrations in their
  // transaction, in order.
  std::vector<std::function<Result<void>(db::Executor&)>> upgrades;
};

class Core {
 public:
  // Opens and unseals a vault, upgrading its schema first.
  static Result<std::unique_ptr<Core>> Open(const std::string& location, std::string_view unsealKey,
                                            CoreOptions options);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Ends the reads, wipes the keys and closes the database. Idempotent.
  Result<void> Close();

  Store& store() { return *store_; }
  Keys& keys() { return keys_; }
  Envelope& envelope() { return envelope_; }

  // A copy of the audit signer's public key.
  Bytes AuditPublicKey() const { return keys_.signerPublic(); }
  // Wraps the root key to one more unseal recipient, audited as "operator".
  Result<void> AddUnsealRecipient(std::string_view label, ByteView publicKey);

 private:
  Core(std::unique_ptr<Store> store, int64_t checkpointEvery)
      : store_(std::move(store)), envelope_(*store_, keys_, checkpointEvery) {}

  std::unique_ptr<Store> store_;
  Keys keys_;
  Envelope envelope_;
};

}  // namespace cv::vault::core
