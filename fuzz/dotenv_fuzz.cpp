// parseDotenv on any bytes: it must not crash, every pair it gives has a
// non-empty name, and pairs whose names are plain words read back the same
// after being written with quoteDotenv.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "cli/dotenv.h"

namespace {

bool plainWord(const std::string& name) {
  if (name.empty() || name == "export") return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const cv::cli::DotenvResult got = cv::cli::parseDotenv(in, "f");
  if (!got.ok()) return 0;

  std::string written;
  std::vector<cv::cli::DotenvPair> plain;
  for (const auto& pair : got.pairs) {
    if (pair.first.empty()) std::abort();
    if (!plainWord(pair.first)) continue;
    plain.push_back(pair);
    written += pair.first + "=" + cv::cli::quoteDotenv(pair.second) + "\n";
  }
  std::istringstream again(written);
  const cv::cli::DotenvResult back = cv::cli::parseDotenv(again, "f");
  if (!back.ok() || back.pairs != plain) std::abort();
  return 0;
}
