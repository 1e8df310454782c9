// The checker's command line: -config FILE, -next N, -once, -version, and
// -h/-help. Parsed without side effects; the caller writes and exits.
//
// Forms as in the service: -name value or -name=value for -config and -next,
// -once and -version alone or with =true/=false (1 t T TRUE true True / 0 f
// F FALSE false False), two dashes as good as one, an option given twice
// keeps its last value. Unlike the service, a stray argument is an error: a
// checker must not pass a command line that means something else. Pure and
// thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace check {

struct Options {
  std::string config;
  int next = 3;
  bool once = false;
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
  // For kError, the line naming the problem:
  //   flag provided but not defined: -<name>
  //   bad flag syntax: <argument>
  //   flag needs an argument: -<name>
  //   invalid value "<v>" for -next: want a whole number from 0 to 100
  //   invalid boolean value "<v>" for -<name>
  //   unexpected argument "<argument>"
  //   -config is required
  std::string error;
};

[[nodiscard]] Parsed ParseOptions(std::span<const std::string_view> args);

std::string Usage(std::string_view program);

}  // namespace check
