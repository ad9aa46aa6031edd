#include "vault/core/readers.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

namespace cv::vault::core {
namespace {

Error vaultClosed() { return Error::internal("the vault is closed"); }

}  // namespace

Readers::Readers(Opener open, std::size_t size) : open_(std::move(open)) {
  short_.size = std::max<std::size_t>(size, 1);
  // A long read may be held while its answer is written to a slow client.
  long_.size = 2 * short_.size;
}

Readers::~Readers() { close(); }

std::size_t Readers::defaultSize() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4); }

Result<std::unique_ptr<db::Database>> Readers::take(Pool& pool, db::Clock::time_point until) {
  std::unique_lock lock(mu_);
  const auto available = [&] { return stopping_ || !pool.idle.empty() || pool.lent < pool.size; };
  if (!freed_.wait_until(lock, until, available))
    return fail(db::notAnswering(fmt::format("all {} read connections stayed busy", pool.lent)));
  if (stopping_) return fail(vaultClosed());
  ++pool.lent;
  if (!pool.idle.empty()) {
    std::unique_ptr<db::Database> connection = std::move(pool.idle.back());
    pool.idle.pop_back();
    return connection;
  }
  lock.unlock();
  auto opened = open_();
  if (!opened) give(pool, nullptr);
  return opened;
}

void Readers::give(Pool& pool, std::unique_ptr<db::Database> connection) {
  {
    std::lock_guard lock(mu_);
    --pool.lent;
    // Once closing, close() closes what is left idle.
    if (connection) pool.idle.push_back(std::move(connection));
  }
  freed_.notify_all();
}

Result<void> Readers::run(const Read& read, Length length, db::Clock::time_point until) {
  if (stopping_) return fail(vaultClosed());
  if (length == Length::Long) {
    auto held = hold(until);
    if (!held) return fail(std::move(held.error()));
    return read(held->executor());
  }
  auto connection = take(short_, until);
  if (!connection) return fail(std::move(connection.error()));
  struct GiveBack {
    Readers& readers;
    std::unique_ptr<db::Database>& connection;
    ~GiveBack() { readers.give(readers.short_, std::move(connection)); }
  } giveBack{*this, *connection};
  return read(*giveBack.connection);
}

Result<Readers::Held> Readers::hold(db::Clock::time_point until) {
  if (stopping_) return fail(vaultClosed());
  auto connection = take(long_, until);
  if (!connection) return fail(std::move(connection.error()));
  // A connection whose snapshot could not be started is dropped, and a new
  // one opened when next needed.
  auto snapshot = (*connection)->snapshot();
  if (!snapshot) {
    give(long_, nullptr);
    return fail(std::move(snapshot.error()));
  }
  return Held(*this, std::move(*connection), std::move(*snapshot));
}

Readers::Held::~Held() {
  if (!readers_) return;
  // Likewise one whose snapshot could not be ended.
  const bool ended = static_cast<bool>(snapshot_->rollback());
  snapshot_.reset();
  readers_->give(readers_->long_, ended ? std::move(connection_) : nullptr);
}

Result<Readers::Pin> Readers::pin() {
  std::lock_guard lock(mu_);
  if (stopping_) return fail(vaultClosed());
  ++pins_;
  return Pin(*this);
}

Readers::Pin::~Pin() {
  if (!readers_) return;
  {
    std::lock_guard lock(readers_->mu_);
    --readers_->pins_;
  }
  readers_->freed_.notify_all();
}

void Readers::close() {
  std::vector<std::unique_ptr<db::Database>> idle;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    freed_.notify_all();
    // The reads in flight, and the snapshots held, end first.
    freed_.wait(lock, [&] { return short_.lent == 0 && long_.lent == 0 && pins_ == 0; });
    for (Pool* pool : {&short_, &long_})
      for (auto& connection : pool->idle) idle.push_back(std::move(connection));
    short_.idle.clear();
    long_.idle.clear();
  }
  for (auto& connection : idle) (void)connection->close();
}

}  // namespace cv::vault::core
