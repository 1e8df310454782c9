#include "cmd/check/options.h"

#include <charconv>
#include <optional>

#include "cmd/check/check.h"

namespace check {
namespace {

std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

Parsed Error(std::string text) {
  Parsed p;
  p.kind = Parsed::Kind::kError;
  p.error = std::move(text);
  return p;
}

}  // namespace

Parsed ParseOptions(std::span<const std::string_view> args) {
  Parsed out;
  bool version = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      if (i + 1 < args.size()) return Error("unexpected argument \"" + std::string(args[i + 1]) + "\"");
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      return Error("unexpected argument \"" + std::string(arg) + "\"");
    }
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Error("bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    std::string flag = "-";
    flag += name;
    if (name == "h" || name == "help") {
      out.kind = Parsed::Kind::kHelp;
      return out;
    }
    if (name == "once" || name == "version") {
      bool on = true;
      if (value) {
        const auto b = ParseBool(*value);
        if (!b) return Error("invalid boolean value \"" + std::string(*value) + "\" for " + flag);
        on = *b;
      }
      (name == "once" ? out.options.once : version) = on;
      continue;
    }
    if (name != "config" && name != "next") {
      return Error("flag provided but not defined: " + flag);
    }
    if (!value) {
      if (i + 1 >= args.size()) return Error("flag needs an argument: " + flag);
      value = args[++i];
    }
    if (name == "config") {
      out.options.config = std::string(*value);
      continue;
    }
    int n = -1;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    if (ec != std::errc() || end != value->data() + value->size() || n < 0 || n > kMaxNextRuns) {
      return Error("invalid value \"" + std::string(*value) +
                   "\" for -next: want a whole number from 0 to " + std::to_string(kMaxNextRuns));
    }
    out.options.next = n;
  }
  if (version) {
    out.kind = Parsed::Kind::kVersion;
    return out;
  }
  if (out.options.config.empty()) return Error("-config is required");
  return out;
}

std::string Usage(std::string_view program) {
  const std::string p(program);
  return "Usage: " + p + " -config FILE [-next N] [-once]\n"
         "       " + p + " -version\n"
         "  -config FILE  the service's configuration file to check\n"
         "  -next N       fire times to list per job, 0 to " + std::to_string(kMaxNextRuns) +
         " (default 3)\n"
         "  -once         also run every job once against its Prometheus and print\n"
         "                each document with its method and URL instead of sending it\n"
         "  -version      print the version and exit\n"
         "Exit status: 0 when every job will run and every target is usable, 1 when\n"
         "anything is wrong, 2 for a command-line error.\n";
}

}  // namespace check
