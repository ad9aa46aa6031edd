// The pieces of an admin connection URL, shared by the PostgreSQL and MySQL
// halves (internal to the vault library).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv::vault::detail {

struct URLParts {
  std::string user;
  std::string password;
  std::string host;  // without brackets
  uint16_t port = 0;
  std::string path;  // decoded, without its leading "/"
  std::vector<std::pair<std::string, std::string>> query;
};

// A "scheme://user[:password]@host[:port][/path][?query]" URL, valid UTF-8
// without control characters, with a user name, a host without / \ , @ or
// blanks, a port from 1 to 65535 (`defaultPort` when none is written; a
// ":" with nothing after it is refused), no fragment and a query of
// key=value pairs; nullopt for anything else.
std::optional<URLParts> splitURL(std::string_view text, uint16_t defaultPort);

}  // namespace cv::vault::detail
