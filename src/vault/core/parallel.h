// A few worker threads for one long job, started once and handed batches of
// independent tasks, instead of threads made for every batch.
//
// run(count, task) queues task(0) ... task(count - 1); the workers take the
// tasks of the oldest batch first. The batch's wait() returns once every
// one of its tasks has run, and runs those no worker has begun on the
// waiting thread meanwhile, so that a batch finishes even while the workers
// are busy with an earlier one. A batch waits for itself when destroyed.
// The task may be called from several threads at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace cv::vault::core {

class Workers {
  struct Job;

 public:
  explicit Workers(std::size_t threads);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  class Batch {
   public:
    Batch() = default;
    Batch(Batch&&) noexcept = default;
    Batch& operator=(Batch&& other) noexcept {
      wait();
      job_ = std::move(other.job_);
      return *this;
    }
    ~Batch() { wait(); }
    void wait();

   private:
    friend class Workers;
    explicit Batch(std::shared_ptr<Job> job) : job_(std::move(job)) {}
    std::shared_ptr<Job> job_;
  };

  Batch run(std::size_t count, std::function<void(std::size_t)> task);

 private:
  struct Job {
    std::function<void(std::size_t)> task;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};  // the next task to claim
    std::mutex mu;
    std::condition_variable ended;
    std::size_t finished = 0;  // under mu
    // Runs one unclaimed task; false when none is left to claim.
    bool runOne();
  };
  void serve(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any queued_;
  std::deque<std::shared_ptr<Job>> jobs_;  // under mu_: batches with tasks left to claim
  std::vector<std::jthread> threads_;
};

}  // namespace cv::vault::core
