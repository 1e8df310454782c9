// Command lines of options, parsed without side effects so that the caller
// decides what is written and how the process ends. One grammar for every
// program: a program lists its options (Definition) and reads what was given.
//
// Accepted forms: -name value and -name=value for an option that takes a
// value (the value may begin with a dash); -name, and -name=value with value
// one of 1 t T TRUE true True / 0 f F FALSE false False, for a switch (a
// switch never takes the next argument). Two leading dashes work like one.
// An option given twice keeps its last value. -h and -help (also with
// "=..." behind), unless defined, ask for the usage text. The options end at
// the first argument that does not begin with a dash (the empty one
// included), at a lone "-", and right after "--"; what then follows is
// ignored, or refused when the program takes no other arguments.
//
// Error lines, without their newline; <name> is the name as typed without
// its dashes and without "=value":
//   flag provided but not defined: -<name>
//   bad flag syntax: <argument>     (three or more dashes, or "-=...")
//   invalid boolean value "<value>" for -<name>: parse error
//   flag needs an argument: -<name>
//   invalid value "<value>" for -<name>: want a whole number from <min> to <max>
//   unexpected argument "<argument>"  (only when other arguments are refused)
//
// Pure and thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::flags {

enum class Kind {
  kText,    // any text
  kSwitch,  // on or off
  kWhole,   // a whole number from `min` to `max`
};

struct Definition {
  std::string_view name;
  Kind kind;
  int min = 0;
  int max = 0;
};

// What the program does with arguments after the options.
enum class Rest { kIgnore, kRefuse };

// One option as given.
struct Given {
  std::string_view name;
  std::string text;  // kText
  bool on = false;   // kSwitch
  int whole = 0;     // kWhole
};

struct Parsed {
  enum class Kind {
    kRun,    // `given` holds the options
    kHelp,   // write the usage text only, exit status 0
    kError,  // write `error`, a newline and the usage text, exit status 2
  };
  Kind kind = Kind::kRun;
  std::string error;         // kError: the line naming the problem
  std::vector<Given> given;  // in order of the command line

  // The last value given for `name`; null when it was not given.
  const Given* Last(std::string_view name) const;
};

// Parses `args`, the process arguments after the program name, against
// `definitions`. Stops at the first error.
[[nodiscard]] Parsed Parse(std::span<const std::string_view> args,
                           std::span<const Definition> definitions, Rest rest);

// The service's command line: -config (a text) and -debug (a switch); other
// arguments are ignored.
struct Options {
  std::string config;  // empty when not given
  bool debug = false;
};

struct Outcome {
  using Kind = Parsed::Kind;
  Kind kind = Kind::kRun;
  Options options;
  std::string error;  // kError: the line naming the problem
};

[[nodiscard]] Outcome Parse(std::span<const std::string_view> args);

// The service's usage text for `program` (the program path as invoked): a
// header line and, per option in name order, the option line and an empty
// description line of four spaces and a tab.
std::string Usage(std::string_view program);

}  // namespace platform::flags
