// The service's command line: the options -config (a text) and -debug (a
// switch), parsed without side effects so that the caller decides what is
// written and how the process ends.
//
// Accepted forms: -name value and -name=value for -config (the value may
// begin with a dash); -debug, and -debug=value with value one of 1 t T TRUE
// true True / 0 f F FALSE false False (a switch never takes the next
// argument). Two leading dashes work like one. Parsing stops at the first
// argument that does not begin with a dash (the empty one included), at a
// lone "-", and right after "--"; everything from there on is ignored. An
// option given twice keeps its last value. -h and -help (also with "=..."
// behind) ask for the usage text.
//
// Pure and thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace platform::flags {

struct Options {
  std::string config;  // empty when not given
  bool debug = false;
};

struct Outcome {
  enum class Kind {
    kRun,    // `options` holds the values
    kHelp,   // write Usage() only, exit status 0
    kError,  // write `error`, a newline and Usage(), exit status 2
  };
  Kind kind = Kind::kRun;
  Options options;
  // For kError, the line naming the problem, without its newline:
  //   flag provided but not defined: -<name>
  //   bad flag syntax: <argument>     (three or more dashes, or "-=...")
  //   invalid boolean value "<value>" for -debug: parse error
  //   flag needs an argument: -config
  // <name> is the name as typed without its dashes and without "=value".
  std::string error;
};

// Parses `args`, the process arguments after the program name. Stops at the
// first error.
[[nodiscard]] Outcome Parse(std::span<const std::string_view> args);

// The usage text for `program` (the program path as invoked): a header line
// and, per option in name order, the option line and an empty description
// line of four spaces and a tab.
std::string Usage(std::string_view program);

}  // namespace platform::flags
