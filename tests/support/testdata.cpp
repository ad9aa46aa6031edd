/*
 * Decodes hex and finds and reads shared test vectors for other tests. Loading goes from folder
 * lookup to file text to parsed JSON, and an absent folder or file travels up as nullopt so that a
 * test can skip.
 */
#include "support/testdata.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace cv::test {

// Accepts both letter cases and throws on bad input. "4f" becomes 4 << 4 | 15, which is 79.
Bytes unhex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  if (hex.size() % 2) throw std::invalid_argument("odd hex length");
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return out;
}

std::string hex(ByteView bytes) { return toHex(bytes); }

std::optional<std::filesystem::path> sharedDir() {
  std::filesystem::path dir = CINDERVALE_SHARED_DIR;
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("CINDERVALE_SHARED"); env && *env) dir = env;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::optional<std::string> readShared(std::string_view relative) {
  auto dir = sharedDir();
  if (!dir) return std::nullopt;
  std::ifstream in(*dir / std::string(relative), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<boost::json::value> loadShared(std::string_view relative) {
  auto text = readShared(relative);
  if (!text) return std::nullopt;
  // Malformed JSON throws, so a damaged file fails the test instead of skipping it.
  return boost::json::parse(*text);
}

std::string str(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

Bytes hexField(const boost::json::object& o, std::string_view key) { return unhex(str(o, key)); }

void reportVectors(std::string_view file, std::size_t count) {
  // The precision argument is needed because a string_view need not end in NUL.
  std::printf("[ vectors  ] %.*s: %zu\n", static_cast<int>(file.size()), file.data(), count);
  ::testing::Test::RecordProperty(std::string(file), static_cast<int>(count));
}

}  // namespace cv::test
