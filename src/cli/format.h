// The output format of the listing commands: "--format table" (the default)
// writes an aligned table, "--format json" the API's JSON answer re-indented
// with object keys in byte order. Any other value is a flag error (exit
// status 2), never a quiet fallback to the table.
//
//   std::string format;
//   addFormatFlag(flags, &format);
//   ...
//   return printListing<std::vector<vault::Binding>>(client, "/v1/bindings", format, "IDENTITY\tROLE",
//       [](TableWriter& t, const auto& list) { for (const auto& b : list) t.row({b.identity, b.role}); });
#pragma once

#include <string>
#include <string_view>

#include "cli/client.h"
#include "cli/flags.h"

namespace cv::cli {

// Defines "format" with the choices table and json.
void addFormatFlag(FlagSet& flags, std::string* target, std::string defaultValue = "table");

inline bool wantsJSON(std::string_view format) { return format == "json"; }

// A listing answer (a JSON list of objects) with only the elements whose
// "env" is `env`; the answer unchanged when `env` is empty.
Result<std::string> inEnv(std::string answer, std::string_view env);

// GET `path`; for json prints the answer as the server sent it, else decodes
// it (leniently) as T and writes the table with `header` that `fill` fills.
// With `env`, only the elements of that environment (inEnv).
template <class T, class Fill>
Result<void> printListing(Client& client, std::string_view path, std::string_view format, std::string_view header,
                          Fill fill, std::string_view env = {}) {
  std::string answer;
  if (Result<void> r = client.call("GET", path, nullptr, &answer); !r) return r;
  Result<std::string> filtered = inEnv(std::move(answer), env);
  if (!filtered) return fail(filtered.error());
  answer = std::move(*filtered);
  if (wantsJSON(format)) return printAnswer(answer);
  Result<T> decoded = cv::json::decode<T>(answer, {.allowUnknownKeys = true});
  if (!decoded) return fail(decoded.error());
  table(header, [&](TableWriter& t) { fill(t, *decoded); });
  return {};
}

}  // namespace cv::cli
