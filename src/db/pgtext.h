// Text rewriting for the PostgreSQL store: statements are written once in
// SQLite's dialect with "?" placeholders and rewritten on their way to the
// server; connection URLs are kept out of error texts.
//
// Only the standard library is used here, so the fuzz build (clang) can
// compile this file on its own.
#pragma once

#include <string>
#include <string_view>

namespace cv::db {

// Rewrites one statement text (or a text of several statements):
//  1. a text that begins, after optional white space, with CREATE or ALTER
//     (any case) and then white space has every whole word BLOB turned into
//     BYTEA and every whole word INTEGER into BIGINT, case-sensitively,
//     throughout the text;
//  2. a text without "?" is then returned as it is;
//  3. otherwise each "?" outside a quoted run becomes "$1", "$2", ... in
//     order. A single or double quote starts a quoted run that ends at the
//     next occurrence of the same character; quoted runs are copied as they
//     are.
std::string toPostgres(std::string_view statement);

// Replaces every occurrence of the whole URL in `message` with
// "[database url]", then every occurrence of the URL's password (user-info
// part, percent-decoded; also its encoded form and a "password" query
// parameter) with "[password]".
std::string scrubDSN(std::string_view message, std::string_view url);

}  // namespace cv::db
