#pragma once
// Errors travel as values: a code the caller can branch on, and a one-line,
// lower-case message that each layer prefixes with its own context.
#include <expected>
#include <string>
#include <string_view>

namespace base {

enum class Errc {
  invalidInput,
  notFound,
  io,
  network,
  httpStatus,
  timedOut,
  cancelled,
  permission,
  unavailable,
  internal,
};

struct Error {
  Errc code = Errc::internal;
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Errc code, std::string message) {
  return std::unexpected(Error{code, std::move(message)});
}

// Prefixes the error's message with `context` ("context: cause"), keeping its code.
inline Error wrap(Error err, std::string_view context) {
  err.message = std::string(context) + ": " + err.message;
  return err;
}

inline std::unexpected<Error> wrapped(Error err, std::string_view context) {
  return std::unexpected(wrap(std::move(err), context));
}

}  // namespace base
