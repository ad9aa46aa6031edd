#include "vault/core/readers.h"

#include <algorithm>
#include <thread>

#include "db/database.h"

namespace cv::vault::core {
namespace {

Error vaultClosed() { return Error::internal("the vault is closed"); }

}  // namespace

Readers::Readers(Opener open, std::size_t size) : open_(std::move(open)) {
  slots_.resize(std::max<std::size_t>(size, 2));
  for (auto& slot : slots_) slot = std::make_unique<Slot>();
}

Readers::~Readers() { close(); }

std::size_t Readers::defaultSize() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4); }

Result<void> Readers::run(const Read& read, Length length) {
  if (stopping_) return fail(vaultClosed());
  // Long reads keep off the first connection. Each thread starts looking at
  // a connection of its own, so that threads spread over the pool, takes the
  // first free one, and waits for its own when none is.
  const std::size_t first = length == Length::Long ? 1 : 0;
  const std::size_t count = slots_.size() - first;
  static thread_local const std::size_t home = std::hash<std::thread::id>{}(std::this_thread::get_id());
  const std::size_t start = home % count;
  for (std::size_t i = 0; i < count; ++i) {
    Slot& slot = *slots_[first + (start + i) % count];
    std::unique_lock lock(slot.mu, std::try_to_lock);
    if (lock.owns_lock()) return runOn(slot, read, length);
  }
  Slot& slot = *slots_[first + start];
  std::lock_guard lock(slot.mu);
  return runOn(slot, read, length);
}

// The caller holds slot.mu.
Result<void> Readers::runOn(Slot& slot, const Read& read, Length length) {
  if (slot.closed || stopping_) return fail(vaultClosed());
  if (!slot.connection) {
    auto opened = open_();
    if (!opened) return fail(std::move(opened.error()));
    slot.connection = std::move(*opened);
  }
  if (length == Length::Short) return read(*slot.connection);
  // A connection whose snapshot could not be started or ended is dropped,
  // and a new one opened when next needed.
  auto snapshot = slot.connection->snapshot();
  if (!snapshot) {
    slot.connection.reset();
    return fail(std::move(snapshot.error()));
  }
  Result<void> result = read(*snapshot);
  if (!snapshot->rollback()) slot.connection.reset();
  return result;
}

void Readers::close() {
  stopping_ = true;
  for (auto& slot : slots_) {
    std::lock_guard lock(slot->mu);  // the read on it, if any, has ended
    if (slot->connection) (void)slot->connection->close();
    slot->connection.reset();
    slot->closed = true;
  }
}

}  // namespace cv::vault::core
