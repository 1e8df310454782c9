// The checker's command line: -config FILE, -next N, -once, -records,
// -version, and -h/-help, in the service's grammar (internal/platform/flags), except that
// a stray argument is an error. Parsed without side effects; the caller
// writes and exits. Pure and thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace check {

struct Options {
  std::string config;
  int next = 3;
  bool once = false;
  bool records = false;
};

struct Parsed {
  enum class Kind {
    kRun,      // `options` holds the values
    kHelp,     // write Usage() to standard output, exit status 0
    kVersion,  // write the version, exit status 0
    kError,    // write `error`, a line feed and Usage() to standard error, exit status 2
  };
  Kind kind = Kind::kRun;
  Options options;
  // For kError, the line naming the problem: one of the grammar's (flags.h),
  // or "-config is required".
  std::string error;
};

[[nodiscard]] Parsed ParseOptions(std::span<const std::string_view> args);

std::string Usage(std::string_view program);

}  // namespace check
