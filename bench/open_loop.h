// Latency at a constant rate, open loop: request i is due at start + i/rate,
// nine in ten read `readPath` and one in ten writes a secret; each of the
// connections takes the next due request, waits for its time, sends it and
// reads the answer. Latency counts from the due time, so a request that
// waited for a free connection counts its wait too.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "figures.h"
#include "https_harness.h"

namespace cvbench {

struct Percentiles {
  double p50 = 0, p99 = 0, p999 = 0, max = 0;  // milliseconds
  std::size_t n = 0;
};

inline Percentiles percentiles(std::vector<double> ms) {
  Percentiles p;
  p.n = ms.size();
  if (ms.empty()) return p;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  };
  p.p50 = at(0.50);
  p.p99 = at(0.99);
  p.p999 = at(0.999);
  p.max = ms.back();
  return p;
}

struct LatencyRun {
  Percentiles reads, writes;
  uint64_t lateSends = 0;  // sent over 1 ms after their time for want of a free connection
  double sendRate = 0;     // requests per second actually sent
};

inline LatencyRun openLoop(ServerProcess& s, double rate, double secs, int conns, const std::string& readPath) {
  const std::string kWrite = R"({"value":"a value of some length"})";
  const uint64_t total = static_cast<uint64_t>(rate * secs);
  std::atomic<uint64_t> next{0};
  std::atomic<int> ready{0};
  std::atomic<uint64_t> late{0};
  std::mutex mu;
  std::vector<double> reads, writes;
  Clock::time_point start;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int k = 0; k < conns; ++k)
    threads.emplace_back([&] {
      Connection c(s.client, s.port);
      if (!c.ok()) die("connect failed: " + sslError());
      ++ready;
      while (!go) std::this_thread::yield();
      std::vector<double> r, w;
      for (uint64_t i; (i = next++) < total;) {
        const auto due = start + std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(i) * 1e9 / rate));
        if (Clock::now() > due + std::chrono::milliseconds(1)) ++late;
        std::this_thread::sleep_until(due);
        const bool put = i % 10 == 9;
        Answer a = put ? c.request("PUT", "/v1/projects/web/envs/dev/secrets/L" + std::to_string(i % 7), s.token, kWrite)
                       : c.request("GET", readPath, s.token);
        const double ms = millis(Clock::now() - due);
        if (a.status / 100 != 2) die(fmt::format("latency run: answer {}: {}", a.status, a.body));
        (put ? w : r).push_back(ms);
      }
      std::lock_guard lock(mu);
      reads.insert(reads.end(), r.begin(), r.end());
      writes.insert(writes.end(), w.begin(), w.end());
    });
  while (ready < conns) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  start = Clock::now() + std::chrono::milliseconds(100);
  go = true;
  for (auto& t : threads) t.join();
  LatencyRun run;
  run.sendRate = static_cast<double>(total) / seconds(Clock::now() - start);
  run.reads = percentiles(std::move(reads));
  run.writes = percentiles(std::move(writes));
  run.lateSends = late;
  return run;
}

}  // namespace cvbench
