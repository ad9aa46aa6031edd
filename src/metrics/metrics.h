// The server's metrics in the Prometheus text format: counters, one gauge
// and latency histograms, each a family keyed by its label values. Labels
// carry route patterns, statuses, outcomes and group names only: never a
// secret, the name of a secret or an identity. Updates take no lock once a
// label set has been seen; a family's table is locked only to add one.
#pragma once

#include <array>
#include <initializer_list>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace cv::metrics {

using Labels = std::vector<std::string>;
// Label values as a caller gives them.
using Values = std::initializer_list<std::string_view>;

namespace detail {

// A family's series by their label values. A series once added is found
// without a lock, in an index of atomic pointers probed linearly (filled
// to three quarters at most; series beyond are found under the lock); a
// series is added, and the whole read in order, under the lock.
template <class Series>
class SeriesTable {
 public:
  explicit SeriesTable(std::size_t slots) : slots_(slots), index_(new std::atomic<Node*>[slots]()) {}

  Series& at(Values values) {
    const std::size_t h = hash(values);
    for (std::size_t i = 0; i < slots_; ++i) {
      Node* n = index_[(h + i) % slots_].load(std::memory_order_acquire);
      if (n == nullptr) break;
      if (n->hash == h && same(n->labels, values)) return n->series;
    }
    return add(h, values);
  }

  // Calls f(labels, series) for each series, in the order of the labels.
  template <class F>
  void each(F f) const {
    std::lock_guard lock(mu_);
    for (const auto& [labels, node] : nodes_) f(labels, node->series);
  }

 private:
  struct Node {
    Node(Labels l, std::size_t h) : labels(std::move(l)), hash(h) {}
    const Labels labels;
    const std::size_t hash;
    Series series;
  };

  static std::size_t hash(Values values) {
    std::size_t h = values.size();
    for (std::string_view v : values) h = h * 1000003u ^ std::hash<std::string_view>{}(v);
    return h;
  }
  static bool same(const Labels& labels, Values values) {
    if (labels.size() != values.size()) return false;
    auto v = values.begin();
    for (const std::string& l : labels)
      if (l != *v++) return false;
    return true;
  }

  Series& add(std::size_t h, Values values) {
    std::lock_guard lock(mu_);
    Labels labels(values.begin(), values.end());
    auto& node = nodes_[labels];
    if (!node) {
      node = std::make_unique<Node>(std::move(labels), h);
      if (4 * (indexed_ + 1) <= 3 * slots_) {
        std::size_t i = h % slots_;
        while (index_[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) % slots_;
        index_[i].store(node.get(), std::memory_order_release);
        ++indexed_;
      }
    }
    return node->series;
  }

  const std::size_t slots_;
  const std::unique_ptr<std::atomic<Node*>[]> index_;
  mutable std::mutex mu_;
  std::map<Labels, std::unique_ptr<Node>> nodes_;  // mu_
  std::size_t indexed_ = 0;                        // mu_
};

}  // namespace detail

class CounterFamily {
 public:
  // `slots`: room for that many series (three quarters of it) to be found
  // without a lock.
  CounterFamily(std::string name, std::string help, std::vector<std::string> labelNames, std::size_t slots = 64);
  void inc(Values values, uint64_t n = 1);
  void render(std::string& out) const;

 private:
  std::string name_, help_;
  std::vector<std::string> labelNames_;
  detail::SeriesTable<std::atomic<uint64_t>> values_;
};

class Gauge {
 public:
  Gauge(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}
  void add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  int64_t value() const { return value_.load(std::memory_order_relaxed); }
  void render(std::string& out) const;

 private:
  std::string name_, help_;
  std::atomic<int64_t> value_{0};
};

// A gauge per label set, each set to a value.
class GaugeFamily {
 public:
  GaugeFamily(std::string name, std::string help, std::vector<std::string> labelNames);
  void set(const Labels& values, int64_t value);
  void render(std::string& out) const;

 private:
  std::string name_, help_;
  std::vector<std::string> labelNames_;
  mutable std::mutex mu_;
  std::map<Labels, std::unique_ptr<std::atomic<int64_t>>> values_;  // the map under mu_, each value atomic
};

// Seconds, in buckets from 0.5 ms to 10 s.
class HistogramFamily {
 public:
  static constexpr std::array<double, 14> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                    0.1,    0.25,  0.5,    1,     2.5,  5,     10};
  HistogramFamily(std::string name, std::string help, std::vector<std::string> labelNames, std::size_t slots = 64);
  void observe(Values values, double seconds);
  void render(std::string& out) const;

 private:
  struct Series {
    std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets{};  // the last is +Inf
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> sumNanos{0};
  };
  std::string name_, help_;
  std::vector<std::string> labelNames_;
  detail::SeriesTable<Series> series_;
};

// The process's metrics.
struct Registry {
  CounterFamily requests{"cindervale_http_requests_total", "HTTP requests answered, by route pattern and status",
                         {"method", "route", "status"}, 4096};
  HistogramFamily latency{"cindervale_http_request_duration_seconds",
                          "Time from a whole request to its answer, by route pattern", {"route"}, 1024};
  Gauge connections{"cindervale_http_connections_open", "Client connections open now"};
  CounterFamily handshakes{"cindervale_tls_handshakes_total", "Completed TLS handshakes, by key-exchange group",
                           {"group"}};
  CounterFamily auditEntries{"cindervale_audit_entries_total", "Audit entries written, by outcome", {"outcome"}};
  CounterFamily checkpoints{"cindervale_audit_checkpoints_total", "Signed audit checkpoints written", {}};
  CounterFamily clockBehind{"cindervale_clock_behind_total",
                            "Transactions that found this server's clock more than a second behind the newest time"
                            " in the vault's store",
                            {}};
  // Audit forwarding, by destination (the URL given to --audit-forward).
  CounterFamily auditForwarded{"cindervale_audit_forwarded_total",
                               "Audit entries a forwarding destination has accepted, by destination", {"destination"}};
  CounterFamily auditForwardFailures{
      "cindervale_audit_forward_failures_total",
      "Deliveries to a forwarding destination that failed or were refused (each is tried again), by destination",
      {"destination"}};
  CounterFamily auditForwardGaps{"cindervale_audit_forward_gaps_total",
                                 "Sequence numbers missing from the audit log where a forwarder expected the next "
                                 "entry, by destination",
                                 {"destination"}};
  CounterFamily auditForwardQueueOverflow{"cindervale_audit_forward_queue_overflow_total",
                                          "Audit entries that found a forwarder's queue full and were read back from "
                                          "the store instead, by destination",
                                          {"destination"}};
  GaugeFamily auditForwardBehind{"cindervale_audit_forward_behind_entries",
                                 "Committed audit entries a forwarding destination has not accepted yet",
                                 {"destination"}};
  CounterFamily sweeps{"cindervale_sweep_runs_total", "Background sweep rounds: ok, failures (some step failed) or skipped (another server swept)", {"outcome"}};

  // Every family in the text exposition format, version 0.0.4.
  std::string render() const;
};

Registry& registry();

// The Content-Type of the exposition.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace cv::metrics
