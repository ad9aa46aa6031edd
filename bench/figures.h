// Small helpers the benchmarks share to read their settings and sum up
// their rounds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

}  // namespace cvbench
