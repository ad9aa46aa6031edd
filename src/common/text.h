// Text forms shared by the API, the vault and the command line: durations,
// points in time and double-quoted texts with backslash escapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/error.h"

namespace cv {

// --- Durations (signed 64-bit nanoseconds) ---

// formatDuration comes from duration.h.

// One or more decimal numbers, each with an optional fraction and a unit
// (ns, us, µs, μs, ms, s, m, h), written together after an optional sign:
// 15m, 1h30m, 2.5h, .5s, 5.s, -1m. "0" alone is allowed. Fractions below a
// nanosecond are truncated. Values beyond the range of int64 nanoseconds are
// refused. Errors (kind Internal) read like
//   time: invalid duration "x"
//   time: missing unit in duration "1"
//   time: unknown unit "d" in duration "1d"
Result<int64_t> parseDuration(std::string_view text);

// --- Points in time (signed 64-bit Unix nanoseconds) ---

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped
// and no fraction at all when it is zero: 2026-12-20T06:21:31.123456789Z,
// 2026-12-16T18:00:00Z. Times before 1970 come out as their calendar date.
std::string formatRFC3339Nano(int64_t unixNanos);

// An HTTP date (IMF-fixdate): "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(int64_t unixNanos);

// YYYY-MM-DDTHH:MM:SS, an optional "." and fraction digits, then "Z" or a
// numeric offset ±HH:MM. Digits past the ninth fractional one are dropped.
// Dates are checked against the calendar (leap years included); leap seconds
// are refused; so are times outside the int64 nanosecond range. Empty text
// is an error here: callers that take empty as "no time" test for it first.
Result<int64_t> parseRFC3339(std::string_view text);

// --- Quoting ---

// The text in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t
// \v; other control bytes and each byte of invalid UTF-8 as \xNN; printable
// non-ASCII characters (letters, marks, numbers, punctuation and symbols)
// kept as they are; other characters as \uNNNN or \UNNNNNNNN.
std::string quoteGo(std::string_view text);

// quoteGo of the text cut to its first `maxRunes` characters (a byte of
// invalid UTF-8 counts as one character).
std::string quoteGoPrefix(std::string_view text, std::size_t maxRunes);

// --- UTF-8 ---

struct Rune {
  char32_t value;    // U+FFFD for an invalid sequence
  std::size_t size;  // bytes taken: 1 for an invalid sequence, never 0
};

// Decodes the character that starts `text` (which must not be empty).
// Overlong forms, surrogates and values above U+10FFFF are invalid; each
// invalid byte is reported on its own as U+FFFD of size 1.
Rune decodeRune(std::string_view text);

// Whether the text is valid UTF-8 (no byte decodes as an invalid sequence).
bool validUTF8(std::string_view text);

// Appends the UTF-8 form of a valid code point.
void appendRune(std::string& out, char32_t rune);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintRune(char32_t rune);

// General category Cf (format characters: bidirectional controls, zero-width
// characters and the like), as of Unicode 15.
bool isFormatRune(char32_t rune);

}  // namespace cv
