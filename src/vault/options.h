// The settings of an open vault, given to Vault::Open and fixed from then
// on: the threads that serve requests, the sweep and the issuer fetches all
// read them, so none of them changes while the vault is open. A test that
// moves the clock gives a clock of its own here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/time.h"
#include "db/deadline.h"

namespace cv::net {
class Outbound;
}  // namespace cv::net

namespace cv::vault {

struct Context;
struct SQLError;

// Runs a batch of statements on an outside database (vault/external/statements.h).
using SQLRunner = std::function<std::optional<SQLError>(const Context&, const std::string& url,
                                                        const std::vector<std::string>& statements)>;
// One step of the sweep, returning (done, failed).
using SweepStep = std::function<std::pair<int64_t, int64_t>(std::stop_token)>;

struct Options {
  // ---- the store ----
  // The longest any store operation may take: past it the caller gets
  // ErrorKind::Unavailable, "storage is not answering" (db/deadline.h).
  std::chrono::milliseconds storeLimit = db::kDefaultStoreLimit;
  // The current time; the system clock when unset.
  std::function<Instant()> now;
  // Audit checkpoint interval in entries (none when 0).
  int64_t checkpointEvery = 50;

  // ---- calls to outside systems ----
  // A PEM file of certificate authorities trusted beside the system's roots
  // by outbound TLS (issuers, sync platforms, outside databases).
  std::string outboundCACert;
  // The client for outbound HTTP; when unset, one that trusts
  // outboundCACert beside the system's roots.
  std::shared_ptr<net::Outbound> httpClient;
  // Runs every statement sent to an outside database; the built-in client
  // when unset.
  SQLRunner sqlExec;

  // ---- OpenID Connect issuers ----
  // When true, http URLs pass the issuer and endpoint checks too (tests);
  // the server never sets it.
  bool allowInsecureIssuers = false;
  // How long a sign-in waits for its issuer's document to be fetched, and
  // how many may wait at once (the rest are refused at once).
  std::chrono::milliseconds issuerWait{2'000};
  std::size_t issuerWaiters = 16;

  // ---- syncs and the sweep ----
  // Base URLs of the two platforms' APIs; the public endpoints when empty.
  std::string githubAPI;
  std::string flyAPI;
  // The limit of each request to GitHub or Fly.
  std::chrono::milliseconds syncRequestTimeout{20'000};
  // The sweep's rotation and lease steps; the vault's own when unset.
  SweepStep sweepRotations;
  SweepStep sweepLeases;
};

}  // namespace cv::vault
