// The output format of the commands that print a result: "--format table"
// (the default) writes an aligned table or the command's line of text,
// "--format json" the API's JSON answer re-indented with object keys in byte
// order. Any other value is a flag error (exit status 2), never a quiet
// fallback to the table.
//
//   std::string format;
//   addFormatFlag(flags, &format);
//   ...
//   return printListing<std::vector<vault::Binding>>(client, "/v1/bindings", format, "IDENTITY\tROLE",
//       [](TableWriter& t, const auto& list) { for (const auto& b : list) t.row({b.identity, b.role}); });
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "cli/client.h"
#include "cli/flags.h"

namespace cv::cli {

// Defines "format" with the choices table and json.
void addFormatFlag(FlagSet& flags, std::string* target, std::string defaultValue = "table");

inline bool wantsJSON(std::string_view format) { return format == "json"; }

// Sends `request` (no body for std::nullopt) and gives the answer as the
// server sent it. The encoded body is wiped once sent: it may hold a value.
template <class Req>
Result<std::string> send(Client& client, std::string_view method, std::string_view path, const Req& request) {
  std::string answer;
  Result<void> sent;
  if constexpr (std::is_same_v<Req, std::nullopt_t>) {
    sent = client.call(method, path, nullptr, &answer);
  } else {
    std::string body = cv::json::encode(request);
    sent = client.call(method, path, &body, &answer);
    wipe(body.data(), body.size());
  }
  if (!sent) return fail(sent.error());
  return answer;
}

// A command's result: for json the answer as the server sent it, else the
// answer decoded (leniently) as T, which `print` writes as text.
template <class T, class Print>
Result<void> printResult(std::string_view answer, std::string_view format, Print print) {
  if (wantsJSON(format)) return printAnswer(answer);
  Result<T> decoded = cv::json::decode<T>(answer, {.allowUnknownKeys = true});
  if (!decoded) return fail(decoded.error());
  print(*decoded);
  return {};
}

// send, then printResult.
template <class T, class Req, class Print>
Result<void> sendAndPrint(Client& client, std::string_view method, std::string_view path, const Req& request,
                          std::string_view format, Print print) {
  Result<std::string> answer = send(client, method, path, request);
  if (!answer) return fail(answer.error());
  return printResult<T>(*answer, format, print);
}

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
