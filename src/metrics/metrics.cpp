/*
 * Counts events, levels and durations in atomics and writes them out as Prometheus text. An update
 * finds or creates the series for its label values, then changes it with relaxed operations, since
 * the numbers publish no other data. Rendering appends each family in turn to one string, header
 * first, while updates may go on, so the output is not a snapshot of a single moment.
 */
#include "metrics/metrics.h"

#include <fmt/format.h>

#include <cmath>

namespace cv::metrics {
namespace {

// Label values escaped as the text format asks: backslash, quote, newline.
std::string escaped(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Pairs names with values up to the shorter list. `extra` is a finished pair and is not escaped
// here: route with /v1 and le="0.5" gives {route="/v1",le="0.5"}. With no pairs the result is
// empty, without braces.
std::string labelText(const std::vector<std::string>& names, const Labels& values, std::string_view extra = {}) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i)
    out += fmt::format("{}{}=\"{}\"", out.empty() ? "" : ",", names[i], escaped(values[i]));
  if (!extra.empty()) out += (out.empty() ? "" : ",") + std::string(extra);
  return out.empty() ? out : "{" + out + "}";
}

// `help` is written as given, so it must stay on one line.
void header(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

std::string number(double v) {
  // fmt would write "inf", while the le label of the last bucket has to be "+Inf".
  if (std::isinf(v)) return "+Inf";
  return fmt::format("{}", v);
}

}  // namespace

CounterFamily::CounterFamily(std::string name, std::string help, std::vector<std::string> labelNames,
                             std::size_t slots)
    : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)), values_(slots) {}

// The reference from at() stays valid without the lock, because the table owns its nodes by
// pointer and never erases one.
void CounterFamily::inc(Values values, uint64_t n) { values_.at(values).fetch_add(n, std::memory_order_relaxed); }

void CounterFamily::render(std::string& out) const {
  header(out, name_, help_, "counter");
  bool any = false;
  values_.each([&](const Labels& labels, const std::atomic<uint64_t>& value) {
    any = true;
    out += fmt::format("{}{} {}\n", name_, labelText(labelNames_, labels), value.load(std::memory_order_relaxed));
  });
  // A counter without labels shows 0 before its first inc. With labels, the values to print are
  // not known yet, so only the header appears.
  if (!any && labelNames_.empty()) out += name_ + " 0\n";
}

void Gauge::render(std::string& out) const {
  header(out, name_, help_, "gauge");
  out += fmt::format("{} {}\n", name_, value());
}

GaugeFamily::GaugeFamily(std::string name, std::string help, std::vector<std::string> labelNames)
    : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)) {}

void GaugeFamily::set(const Labels& values, int64_t value) {
  // The lock guards the map, not the number. The slot is on the heap and is never erased, so the
  // store can follow after unlocking.
  std::atomic<int64_t>* slot;
  {
    std::lock_guard lock(mu_);
    auto& p = values_[values];
    if (!p) p = std::make_unique<std::atomic<int64_t>>(0);
    slot = p.get();
  }
  slot->store(value, std::memory_order_relaxed);
}

void GaugeFamily::render(std::string& out) const {
  header(out, name_, help_, "gauge");
  // Held for the whole loop, so set() waits until the family has been written.
  std::lock_guard lock(mu_);
  for (const auto& [labels, value] : values_)
    out += fmt::format("{}{} {}\n", name_, labelText(labelNames_, labels), value->load(std::memory_order_relaxed));
}

HistogramFamily::HistogramFamily(std::string name, std::string help, std::vector<std::string> labelNames,
                                 std::size_t slots)
    : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)), series_(slots) {}

void HistogramFamily::observe(Values values, double seconds) {
  Series& s = series_.at(values);
  // Finds the first bound not below the duration: 0.003 s passes three bounds and lands in bucket
  // 3 (0.005), while exactly 0.0025 s stays in bucket 2. Above 10 s, i ends at kBounds.size(), the
  // +Inf bucket.
  std::size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) ++i;
  s.buckets[i].fetch_add(1, std::memory_order_relaxed);
  s.count.fetch_add(1, std::memory_order_relaxed);
  // Whole nanoseconds let the sum be an integer atomic: 0.5 s adds 500000000. A negative duration
  // adds nothing, as converting it to unsigned would be undefined.
  s.sumNanos.fetch_add(static_cast<uint64_t>(std::max(0.0, seconds) * 1e9), std::memory_order_relaxed);
}

void HistogramFamily::render(std::string& out) const {
  header(out, name_, help_, "histogram");
  series_.each([&](const Labels& labels, const Series& s) {
    // observe() raises a single bucket, but the format wants each to include the smaller ones, so
    // stored counts 2, 0, 1 are printed as 2, 2, 3.
    uint64_t cumulative = 0;
    for (std::size_t i = 0; i <= kBounds.size(); ++i) {
      cumulative += s.buckets[i].load(std::memory_order_relaxed);
      const double bound = i < kBounds.size() ? kBounds[i] : INFINITY;
      out += fmt::format("{}_bucket{} {}\n", name_,
                         labelText(labelNames_, labels, fmt::format("le=\"{}\"", number(bound))), cumulative);
    }
    out += fmt::format("{}_sum{} {}\n", name_, labelText(labelNames_, labels),
                       number(static_cast<double>(s.sumNanos.load(std::memory_order_relaxed)) / 1e9));
    out += fmt::format("{}_count{} {}\n", name_, labelText(labelNames_, labels),
                       s.count.load(std::memory_order_relaxed));
  });
}

// Families are listed by hand, so a new Registry member appears in the output only once it is
// added here.
std::string Registry::render() const {
  std::string out;
  requests.render(out);
  latency.render(out);
  connections.render(out);
  handshakes.render(out);
  auditEntries.render(out);
  checkpoints.render(out);
  clockBehind.render(out);
  auditForwarded.render(out);
  auditForwardFailures.render(out);
  auditForwardGaps.render(out);
  auditForwardQueueOverflow.render(out);
  auditForwardBehind.render(out);
  sweeps.render(out);
  return out;
}

Registry& registry() {
  // Built on the first call, which the language makes safe between threads, then shared by later
  // callers.
  static Registry r;
  return r;
}

}  // namespace cv::metrics
