// The page on which a person confirms a command-line sign-in: shown by the
// single sign-on callback, it names the identity and the loopback port of
// the program that asked, and posts the confirmation back to the server.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "http/handler.h"

namespace cv::web {

// The text with &, <, >, " and ' written as character references, so that
// it stands as text in an element or inside a quoted attribute value.
std::string escapeHTML(std::string_view text);

// Writes the page (status 200, no-store, a policy that allows forms to post
// only here and to the program's loopback port). A port that is not the
// canonical decimal form of 1-65535 fails with "command-line sign-in has no
// usable port" and writes nothing.
Result<void> CLIConfirm(http::Response& res, std::string_view identity, std::string_view port, std::string_view token);

}  // namespace cv::web
