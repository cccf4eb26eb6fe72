// The error model: every operation returns a value or an Error; nothing but main ends the process.
#pragma once
#include <expected>
#include <string>
#include <utility>

namespace threadle {

// HeldByOther: what the program needs (its port) is held by another OS user; main gives it an exit
// status of its own, so that a service manager does not retry what only that user can free.
enum class ErrorKind { Other, Exists, NotFound, HeldByOther };

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
};

template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(Error e) : std::expected<T, Error>(std::unexpected(std::move(e))) {}
};

// A plain error with one of the system's own messages.
inline Error fail(std::string message) {
  return Error{ErrorKind::Other, std::move(message)};
}

// Prefixes the message and keeps the kind, so Exists/NotFound survive every layer.
inline Error wrap(std::string prefix, Error e) {
  e.message = std::move(prefix) + e.message;
  return e;
}

}  // namespace threadle

#define RETURN_IF_ERROR(expr)                                \
  do {                                                       \
    if (auto _r = (expr); !_r) return std::move(_r).error(); \
  } while (0)
