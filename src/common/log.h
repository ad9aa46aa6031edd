// The server's diagnostic log: lines on standard error. Failures that an
// operator must see later (audit-write failures, internal errors) carry the
// local date and time in front.
#pragma once

#include <string_view>

namespace cv {

// "YYYY/MM/DD HH:MM:SS " + text, one line on standard error.
void logTimestamped(std::string_view text);
// The text alone, one line on standard error.
void logLine(std::string_view text);

}  // namespace cv
