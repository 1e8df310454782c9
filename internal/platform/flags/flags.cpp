#include "internal/platform/flags/flags.h"

#include <optional>

#include "internal/platform/text/quote.h"

namespace platform::flags {
namespace {

enum class Kind { kText, kSwitch };

struct Definition {
  std::string_view name;
  Kind kind;
};

// In name order, which is also the order of the usage text. There is one
// option of each kind, so the kind says which field of Options a value sets.
constexpr Definition kDefinitions[] = {
    {"config", Kind::kText},
    {"debug", Kind::kSwitch},
};

const Definition* Find(std::string_view name) {
  for (const auto& d : kDefinitions) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" ||
      v == "True") {
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" ||
      v == "False") {
    return false;
  }
  return std::nullopt;
}

Outcome Failure(std::string line) {
  Outcome out;
  out.kind = Outcome::Kind::kError;
  out.error = std::move(line);
  return out;
}

}  // namespace

Outcome Parse(std::span<const std::string_view> args) {
  Outcome out;
  for (size_t i = 0; i < args.size();) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      // "--" ends the options; what follows it is ignored like the rest.
      if (arg.size() == 2) break;
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failure("bad flag syntax: " + std::string(arg));
    }
    ++i;

    std::optional<std::string_view> value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const Definition* def = Find(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") {
        Outcome help;
        help.kind = Outcome::Kind::kHelp;
        return help;
      }
      return Failure("flag provided but not defined: -" + std::string(name));
    }

    if (def->kind == Kind::kSwitch) {
      bool on = true;
      if (value) {
        const std::optional<bool> parsed = ParseBool(*value);
        if (!parsed) {
          return Failure("invalid boolean value " + text::Quote(*value) + " for -" +
                         std::string(name) + ": parse error");
        }
        on = *parsed;
      }
      out.options.debug = on;
      continue;
    }

    if (!value) {
      if (i == args.size()) {
        return Failure("flag needs an argument: -" + std::string(name));
      }
      value = args[i++];
    }
    out.options.config = std::string(*value);
  }
  return out;
}

std::string Usage(std::string_view program) {
  std::string text = "Usage of ";
  text += program;
  text += ":\n";
  for (const auto& d : kDefinitions) {
    text += "  -";
    text += d.name;
    if (d.kind == Kind::kText) text += " string";
    text += "\n    \t\n";
  }
  return text;
}

}  // namespace platform::flags
