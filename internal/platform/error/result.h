// Errors as values. Every fallible operation returns a Result<T>; the error
// carries the exact text the system reports (one line where its wording is
// fixed, no trailing period). Callers pass errors on unchanged.
#pragma once

#include <expected>
#include <string>
#include <utility>

#if !defined(__cpp_lib_expected)
#include "internal/platform/error/expected_compat.h"
#endif

namespace platform {

struct Error {
  std::string text;
  // What a caller decides by: kWithheld, the work was held back on purpose
  // (its gate closed: see http::Request::may_send) rather than failed.
  enum class Kind : unsigned char { kFailure, kWithheld };
  Kind kind = Kind::kFailure;
};

template <class T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = Result<void>;

// Shorthand for returning a failure: `return Fail("unsupported export type");`
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error{std::move(text)});
}

}  // namespace platform

// TRY(expr): evaluates a Result; on failure returns its error from the
// enclosing function, otherwise yields the value (void for Status).
#define TRY(...)                                                   \
  ({                                                               \
    auto&& p2k_try_result_ = (__VA_ARGS__);                        \
    if (!p2k_try_result_) [[unlikely]]                             \
      return std::unexpected<::platform::Error>(                   \
          std::move(p2k_try_result_).error());                     \
    std::move(p2k_try_result_).value();                            \
  })
