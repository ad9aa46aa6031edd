/*
 * Builds each log line whole, newline included, and hands it to stderr in one fwrite call.
 */
#include "common/log.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace cv {

void logTimestamped(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The pattern yields 20 characters for a four-digit year, so 32 is enough.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void logLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace cv
