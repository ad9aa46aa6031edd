/*
 * Runs batches of indexed tasks on long-lived threads fed from one queue. Workers and the waiting
 * thread claim indexes through the same runOne(), and shared ownership keeps a job alive until the
 * last of them lets go.
 */
#include "vault/core/parallel.h"

namespace cv::vault::core {

Workers::Workers(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this](std::stop_token stop) { serve(stop); });
}

Workers::~Workers() {
  for (auto& t : threads_) t.request_stop();
  queued_.notify_all();
  threads_.clear();
}

bool Workers::Job::runOne() {
  // The atomic add gives each caller its own index: with a count of 3, the fourth call gets 3 and
  // returns false.
  const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
  if (i >= count) return false;
  task(i);
  std::lock_guard lock(mu);
  if (++finished == count) ended.notify_all();
  return true;
}

Workers::Batch Workers::run(std::size_t count, std::function<void(std::size_t)> task) {
  auto job = std::make_shared<Job>();
  job->task = std::move(task);
  job->count = count;
  if (count == 0) return Batch(std::move(job));
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(job);
  }
  queued_.notify_all();
  return Batch(std::move(job));
}

void Workers::serve(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (queued_.wait(lock, stop, [&] { return !jobs_.empty(); })) {
    // The job stays at the front so that other workers can join it; whoever first finds nothing
    // left to claim removes it.
    std::shared_ptr<Job> job = jobs_.front();
    lock.unlock();
    const bool ran = job->runOne();
    lock.lock();
    // Every task of it is claimed: the next batch is up.
    if (!ran && !jobs_.empty() && jobs_.front() == job) jobs_.pop_front();
  }
}

void Workers::Batch::wait() {
  if (!job_) return;
  while (job_->runOne()) {
  }
  {
    std::unique_lock lock(job_->mu);
    // Claimed is not finished: a worker may still be inside the last task.
    job_->ended.wait(lock, [&] { return job_->finished == job_->count; });
  }
  job_.reset();
}

}  // namespace cv::vault::core
