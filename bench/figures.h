// Small helpers the benchmarks share to read their settings and sum up
// their rounds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace cvbench {

// A positive number from the environment, else `fallback`.
inline double envNumber(const char* name, double fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  const double v = std::strtod(text, nullptr);
  return v > 0 ? v : fallback;
}

template <class Duration>
double seconds(Duration d) {
  return std::chrono::duration<double>(d).count();
}
template <class Duration>
double millis(Duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The median of the values, 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The figures a benchmark ends with, one row each, printed as aligned
// columns under a heading row.
struct Row {
  std::string figure, measured, baseline, ratio, target;
};

class Summary {
 public:
  void add(std::string figure, std::string measured, std::string baseline, std::string ratio, std::string target) {
    rows_.push_back({std::move(figure), std::move(measured), std::move(baseline), std::move(ratio), std::move(target)});
  }
  void print() const {
    std::size_t w[4] = {6, 8, 8, 5};
    for (const Row& r : rows_) {
      w[0] = std::max(w[0], r.figure.size());
      w[1] = std::max(w[1], r.measured.size());
      w[2] = std::max(w[2], r.baseline.size());
      w[3] = std::max(w[3], r.ratio.size());
    }
    auto line = [&](const Row& r) {
      std::printf("%-*s  %-*s  %-*s  %-*s  %s\n", static_cast<int>(w[0]), r.figure.c_str(), static_cast<int>(w[1]),
                  r.measured.c_str(), static_cast<int>(w[2]), r.baseline.c_str(), static_cast<int>(w[3]),
                  r.ratio.c_str(), r.target.c_str());
    };
    line({"figure", "measured", "baseline", "ratio", "target"});
    for (const Row& r : rows_) line(r);
    std::fflush(stdout);
  }

 private:
  std::vector<Row> rows_;
};

}  // namespace cvbench
