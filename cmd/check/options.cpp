/*
 * Turns the arguments into one of four outcomes: the shared flag grammar reads them against a
 * table of definitions, and the values it found are copied over the defaults. Help and grammar
 * errors return before any value is copied, a version request before the configuration file is
 * required. The usage text takes its limit for -next from the same constant as the table, so the
 * two agree.
 */
#include "cmd/check/options.h"

#include "cmd/check/check.h"
#include "internal/platform/flags/flags.h"

namespace check {
namespace {

namespace flags = platform::flags;

// The two numbers bound -next. Each name must match the string looked up in ParseOptions, or the
// flag would be accepted and then have no effect.
constexpr flags::Definition kDefinitions[] = {
    {"config", flags::Kind::kText},
    {"next", flags::Kind::kWhole, 0, kMaxNextRuns},
    {"once", flags::Kind::kSwitch},
    {"records", flags::Kind::kSwitch},
    {"version", flags::Kind::kSwitch},
};

}  // namespace

Parsed ParseOptions(std::span<const std::string_view> args) {
  // A checker must not pass a command line that means something else: a
  // stray argument is refused rather than ignored.
  const flags::Parsed parsed = flags::Parse(args, kDefinitions, flags::Rest::kRefuse);
  // Starts as kRun with the defaults of Options; a flag that was not given leaves its default, so
  // without -next the value stays 3.
  Parsed out;
  switch (parsed.kind) {
    case flags::Parsed::Kind::kHelp:
      out.kind = Parsed::Kind::kHelp;
      return out;
    case flags::Parsed::Kind::kError:
      out.kind = Parsed::Kind::kError;
      out.error = parsed.error;
      return out;
    case flags::Parsed::Kind::kRun:
      break;
  }
  if (const flags::Given* g = parsed.Last("config")) out.options.config = g->text;
  if (const flags::Given* g = parsed.Last("next")) out.options.next = g->whole;
  if (const flags::Given* g = parsed.Last("once")) out.options.once = g->on;
  if (const flags::Given* g = parsed.Last("records")) out.options.records = g->on;
  // Comes before the check for -config, so that -version works alone.
  if (const flags::Given* g = parsed.Last("version"); g != nullptr && g->on) {
    out.kind = Parsed::Kind::kVersion;
    return out;
  }
  // An empty value given for -config is refused just like a missing flag, since both leave the
  // string empty.
  if (out.options.config.empty()) {
    out.kind = Parsed::Kind::kError;
    out.error = "-config is required";
  }
  return out;
}

std::string Usage(std::string_view program) {
  const std::string p(program);
  return "Usage: " + p + " -config FILE [-next N] [-records] [-once]\n"
         "       " + p + " -version\n"
         "  -config FILE  the service's configuration file to check\n"
         "  -next N       fire times to list per job, 0 to " + std::to_string(kMaxNextRuns) +
         " (default 3); with 0, no listing: only the problems\n"
         "  -records      list each job as its whole record, as the service's\n"
         "                run-failure line shows it, instead of one line\n"
         "  -once         also run every job once against its Prometheus and print\n"
         "                each document with its method and URL instead of sending it\n"
         "  -version      print the version and exit\n"
         "Exit status: 0 when the service would run every job as written (notes\n"
         "allowed), 1 for any error, 2 for a command-line error.\n";
}

}  // namespace check
