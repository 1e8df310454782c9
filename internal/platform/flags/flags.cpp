/*
 * Turns argument lists into option values by one left-to-right scan that returns at the first
 * problem. The general Parse matches each option against the caller's definitions and appends it
 * to a list, so repeats are kept and Last settles which one counts. The one-argument Parse runs
 * that scan over the service's own table and copies the outcome into plain fields. Usage walks the
 * same table, so the options accepted and the options shown cannot drift apart.
 */
#include "internal/platform/flags/flags.h"

#include <charconv>
#include <optional>

#include "internal/platform/text/quote.h"

namespace platform::flags {
namespace {

// The result points into the caller's definitions, and the first of two equal names wins.
const Definition* Find(std::span<const Definition> definitions, std::string_view name) {
  for (const auto& d : definitions) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// Anything else gives nullopt, including "yes", "tRUE" and the empty value of "-debug=".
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

Parsed Failure(std::string line) {
  Parsed out;
  out.kind = Parsed::Kind::kError;
  out.error = std::move(line);
  return out;
}

Parsed Unexpected(std::string_view arg) {
  return Failure("unexpected argument " + text::Quote(arg));
}

// The service's options, in name order, which is also the order of the
// usage text.
constexpr Definition kServiceDefinitions[] = {
    {"config", Kind::kText},
    {"debug", Kind::kSwitch},
};

}  // namespace

// Searches from the back, so the latest repeat is found first. The pointer is into `given` and
// lasts only while that vector is unchanged.
const Given* Parsed::Last(std::string_view name) const {
  for (auto it = given.rbegin(); it != given.rend(); ++it) {
    if (it->name == name) return &*it;
  }
  return nullptr;
}

Parsed Parse(std::span<const std::string_view> args, std::span<const Definition> definitions,
             Rest rest) {
  Parsed out;
  for (size_t i = 0; i < args.size();) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      if (rest == Rest::kRefuse) return Unexpected(arg);
      break;
    }
    size_t dashes = 1;
    if (arg[1] == '-') {
      // "--" ends the options.
      if (arg.size() == 2) {
        // A trailing "--" with nothing behind it is accepted even under kRefuse.
        if (rest == Rest::kRefuse && i + 1 < args.size()) return Unexpected(args[i + 1]);
        break;
      }
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    // "---x" leaves "-x" here and "--=5" leaves "=5"; both are refused.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failure("bad flag syntax: " + std::string(arg));
    }
    // From here on `i` is the argument after the option, which is where a separate value is looked
    // for.
    ++i;

    std::optional<std::string_view> value;
    // Splits at the first '=' only: "-config=a=b" gives the value "a=b". "-config=" gives an empty
    // value, which is not the same as none.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const Definition* def = Find(definitions, name);
    if (def == nullptr) {
      // Tested only after the lookup fails, so a program may define these names itself. Options
      // read so far are dropped.
      if (name == "h" || name == "help") {
        Parsed help;
        help.kind = Parsed::Kind::kHelp;
        return help;
      }
      return Failure("flag provided but not defined: -" + std::string(name));
    }
    Given given;
    // Views the definition's name, not the argument, so the definitions must outlive the result.
    given.name = def->name;

    if (def->kind == Kind::kSwitch) {
      given.on = true;
      if (value) {
        const std::optional<bool> parsed = ParseBool(*value);
        if (!parsed) {
          return Failure("invalid boolean value " + text::Quote(*value) + " for -" +
                         std::string(name) + ": parse error");
        }
        given.on = *parsed;
      }
      out.given.push_back(std::move(given));
      continue;
    }

    if (!value) {
      if (i == args.size()) {
        return Failure("flag needs an argument: -" + std::string(name));
      }
      value = args[i++];
    }
    if (def->kind == Kind::kWhole) {
      const char* const end = value->data() + value->size();
      const auto [stop, ec] = std::from_chars(value->data(), end, given.whole);
      // The whole value must be consumed: "12x" stops early and is refused, as are an empty value,
      // a leading '+' and a number too large for int. Both bounds are inclusive.
      if (ec != std::errc() || stop != end || given.whole < def->min || given.whole > def->max) {
        return Failure("invalid value " + text::Quote(*value) + " for -" + std::string(name) +
                       ": want a whole number from " + std::to_string(def->min) + " to " +
                       std::to_string(def->max));
      }
    } else {
      given.text = std::string(*value);
    }
    out.given.push_back(std::move(given));
  }
  return out;
}

Outcome Parse(std::span<const std::string_view> args) {
  const Parsed parsed = Parse(args, kServiceDefinitions, Rest::kIgnore);
  Outcome out;
  out.kind = parsed.kind;
  out.error = parsed.error;
  // On help or an error the options keep their defaults.
  if (parsed.kind != Parsed::Kind::kRun) return out;
  if (const Given* config = parsed.Last("config")) out.options.config = config->text;
  if (const Given* debug = parsed.Last("debug")) out.options.debug = debug->on;
  return out;
}

std::string Usage(std::string_view program) {
  std::string text = "Usage of ";
  text += program;
  text += ":\n";
  for (const auto& d : kServiceDefinitions) {
    text += "  -";
    text += d.name;
    if (d.kind == Kind::kText) text += " string";
    text += "\n    \t\n";
  }
  return text;
}

}  // namespace platform::flags
