// The error model: every operation returns a value or an Error; nothing but main ends the process.
#pragma once
#include <expected>
#include <string>
#include <utility>

namespace threadle {

// The kinds callers tell apart; the message stays what the user reads.
//  HeldByOther: what the program needs (its port) is held by another OS user; main gives it an exit
//    status of its own, so that a service manager does not retry what only that user can free.
//  Cancelled: the user or a shutdown stopped the work; nothing of it is left.
//  InvalidInput: a name the caller gave that is not one of the hub's (an area, a project name).
//  Refused: a place that exists but may not be used (a repository inside the hub).
//  Damaged: stored data of the program's own that cannot be trusted (its record index).
enum class ErrorKind { Other, Exists, NotFound, HeldByOther, Cancelled, InvalidInput, Refused, Damaged };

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

inline Error fail(ErrorKind kind, std::string message) {
  return Error{kind, std::move(message)};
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

// Declares lhs from a Result's value, or returns the Result's error:
//   ASSIGN_OR_RETURN(auto text, readFile(path));
#define ASSIGN_OR_RETURN(lhs, ...) ASSIGN_OR_RETURN_IMPL_(THREADLE_JOIN_(result_, __LINE__), lhs, __VA_ARGS__)
#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, ...) \
  auto tmp = (__VA_ARGS__);                   \
  if (!tmp) return std::move(tmp).error();    \
  lhs = std::move(*tmp)
#define THREADLE_JOIN_(a, b) THREADLE_JOIN2_(a, b)
#define THREADLE_JOIN2_(a, b) a##b
