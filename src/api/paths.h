// Request paths as sent: %XX escapes and the canonical form the router
// redirects to. Standard library only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::api {

// %XX decoding; with `plusIsSpace` also "+" as a blank (query texts).
// nullopt for a "%" not followed by two hex digits.
std::optional<std::string> unescape(std::string_view text, bool plusIsSpace);

// The canonical form of a path as sent: doubled "/" and segments that
// decode to "." are dropped, ".." removes the segment before it, a final
// "/" stays. nullopt when the path does not begin with "/" or holds a bad
// escape.
std::optional<std::string> canonicalPath(std::string_view path);

// The pieces between the "/"s after the first, escapes kept: "/a/b/" gives
// a, b and "". `path` begins with "/".
std::vector<std::string_view> splitPath(std::string_view path);

}  // namespace cv::api
