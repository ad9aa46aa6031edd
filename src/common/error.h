// One error type for the whole program: a kind that callers test, and a
// message that says what went wrong. Returned through std::expected.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace cv {

enum class ErrorKind {
  Internal,          // anything that is not one of the kinds below
  Unauthenticated,   // "unauthenticated"
  PermissionDenied,  // "permission denied"
  NotFound,          // "not found"
  InvalidRequest,    // "invalid request"
  AlreadyExists,     // "already exists"
  NeedsApproval,     // "this location requires approval: open a change request instead"
  ExternalFailure,   // an outside system failed; the message is safe to show
  Unavailable,       // "storage is not answering": the store missed its deadline
};

// The fixed text of a kind; empty for Internal and ExternalFailure, whose
// messages stand alone.
constexpr std::string_view kindText(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Unauthenticated: return "unauthenticated";
    case ErrorKind::PermissionDenied: return "permission denied";
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::InvalidRequest: return "invalid request";
    case ErrorKind::AlreadyExists: return "already exists";
    case ErrorKind::NeedsApproval: return "this location requires approval: open a change request instead";
    case ErrorKind::Unavailable: return "storage is not answering";
    case ErrorKind::Internal:
    case ErrorKind::ExternalFailure: return "";
  }
  return "";
}

struct Error {
  ErrorKind kind = ErrorKind::Internal;
  std::string message;

  // An error of a kind with a detail: "<kind text>: <detail>", or the kind
  // text alone when the detail is empty.
  static Error of(ErrorKind kind, std::string_view detail = {}) {
    std::string text(kindText(kind));
    if (!detail.empty()) {
      if (!text.empty()) text += ": ";
      text += detail;
    }
    return Error{kind, std::move(text)};
  }
  static Error internal(std::string message) { return Error{ErrorKind::Internal, std::move(message)}; }

  // "<context>: <message>", keeping the kind.
  Error wrap(std::string_view context) const {
    return Error{kind, std::string(context) + ": " + message};
  }
  bool is(ErrorKind k) const { return kind == k; }
};

// A value or the Error that stopped it. [[nodiscard]]: dropping one drops
// its error unseen, so a caller that means to must say so with (void).
// (An alias cannot carry the attribute, hence the thin class.)
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  constexpr Result() = default;
  constexpr Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  constexpr Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(ErrorKind kind, std::string_view detail = {}) {
  return std::unexpected<Error>(Error::of(kind, detail));
}

}  // namespace cv
