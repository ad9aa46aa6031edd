/*
 * Lends a bounded set of database connections to reads, each run in a snapshot that is rolled back
 * afterwards. run() borrows through take(), which reuses an idle connection, opens one or waits,
 * and hands it back through give(). The counts and the idle list are shared under mu_.
 */
#include "vault/readers.h"

#include <algorithm>
#include <thread>

#include "db/database.h"

namespace cv::vault {
namespace {

Error vaultClosed() { return Error::internal("the vault is closed"); }

}  // namespace

Readers::Readers(Opener open, std::size_t size) : open_(std::move(open)), size_(std::max<std::size_t>(size, 1)) {}

Readers::~Readers() { close(); }

std::size_t Readers::defaultSize() {
  // An unknown core count is reported as 0 and gives 2; 16 cores give 4.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
}

Result<std::unique_ptr<db::Database>> Readers::take(Length length) {
  const bool isLong = length == Length::Long;
  // Long reads leave one connection for short ones: size 4 admits three. A pool of one admits one.
  const std::size_t longLimit = size_ > 1 ? size_ - 1 : 1;
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return fail(vaultClosed());
    if (!isLong || long_ < longLimit) {
      if (!idle_.empty()) {
        std::unique_ptr<db::Database> connection = std::move(idle_.back());
        idle_.pop_back();
        if (isLong) ++long_;
        return connection;
      }
      if (opened_ < size_) {
        // Opened without the lock: a PostgreSQL connection takes a while.
        ++opened_;
        if (isLong) ++long_;
        lock.unlock();
        auto connection = open_();
        if (!connection) {
          // Null undoes the counts raised before the lock was released and wakes the waiters.
          give(nullptr, length);
          return fail(std::move(connection.error()));
        }
        return connection;
      }
    }
    changed_.wait(lock);
  }
}

void Readers::give(std::unique_ptr<db::Database> connection, Length length) {
  std::lock_guard lock(mu_);
  if (length == Length::Long) --long_;
  if (connection) {
    idle_.push_back(std::move(connection));
  } else {
    --opened_;
  }
  // Wakes all, since a long read may still be over its limit while a short one or close() can go
  // on.
  changed_.notify_all();
}

Result<void> Readers::run(const Read& read, Length length) {
  auto taken = take(length);
  if (!taken) return fail(std::move(taken.error()));
  std::unique_ptr<db::Database> connection = std::move(*taken);
  // The connection goes back whatever happens; one whose snapshot could not
  // be started or ended is dropped, and a new one opened when next needed.
  struct Return {
    Readers& pool;
    std::unique_ptr<db::Database>& connection;
    Length length;
    bool keep = false;
    ~Return() {
      if (!keep) connection.reset();
      pool.give(std::move(connection), length);
    }
  } back{*this, connection, length};

  // Declared after back, so the snapshot is destroyed before its connection is returned.
  auto snapshot = connection->snapshot();
  if (!snapshot) return fail(std::move(snapshot.error()));
  Result<void> result = read(*snapshot);
  back.keep = static_cast<bool>(snapshot->rollback());
  return result;
}

void Readers::close() {
  stopping_ = true;
  std::unique_lock lock(mu_);
  changed_.notify_all();
  // Waits for reads in progress and connections still being opened, so calling this from inside a
  // read would never return.
  changed_.wait(lock, [&] { return idle_.size() == opened_; });
  for (auto& connection : idle_) (void)connection->close();
  idle_.clear();
  opened_ = 0;
}

}  // namespace cv::vault
