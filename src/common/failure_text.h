// The texts that failures of outside systems (databases, sync platforms)
// are reduced to before anyone sees them: what last_error columns, audit
// details and 502 answers hold. Nothing secret is in them (scrub), and
// nothing that could disguise or break a line of a log or a page
// (cleanText).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace cv {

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
// error"; cleaned to 300 bytes.
std::string safeDetail(const Error& err);
// An outside system's failure whose text is already safe (answered 502).
Error externalFailure(std::string text);

}  // namespace cv
