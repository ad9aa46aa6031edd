// The texts that failures of outside systems (platforms, outside databases)
// are reduced to before they are stored, audited or answered: the values
// that must not show are marked out, and what remains is clean, printable
// and short. Shared by every feature that calls outside the process.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace cv::vault {

// Each place where a text to hide occurs, widened to the whole word around
// it, becomes one "[redacted]"; texts shorter than 4 bytes are not looked
// for (they occur inside ordinary words, where hiding them would only point
// them out).
std::string scrub(std::string text, const std::vector<std::string>& hide);
std::string scrub(std::string text, const std::vector<std::string_view>& hide);
// Without U+FFFD, control and format characters; cut to `limit` bytes at a
// character boundary, ending in "…" when cut.
std::string cleanText(std::string_view text, std::size_t limit);
// The text of an outside failure or of a shared kind, else "internal
// error"; cleaned to 300 bytes. What last_error columns and audit details
// hold.
std::string safeDetail(const Error& err);
// An outside system's failure whose text is already safe (answered 502).
Error externalFailure(std::string text);

}  // namespace cv::vault
