#include "internal/appconfig/load.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "internal/appconfig/decode.h"
#include "internal/appconfig/init.h"
#include "internal/appconfig/election.h"
#include "internal/appconfig/password_file.h"
#include "internal/appconfig/schema.h"
#include "internal/platform/io/read_file.h"
#include "internal/platform/yaml/document.h"
#include "internal/platform/text/ascii.h"
#include "internal/platform/text/quote.h"

namespace appconfig {
namespace {

namespace yaml = platform::yaml;
using Kind = Finding::Kind;
using platform::text::AsciiLower;

constexpr std::string_view kReadFailure = "failed to load read configuration file: ";
constexpr std::string_view kDecodeFailure = "failed to load unmarshal configuration file: ";

// The system's wording of `err`, in lower case ("no such file or directory").
std::string Reason(int err) {
  char buf[256];
  return AsciiLower(strerror_r(err, buf, sizeof buf));
}

struct FileBytes {
  std::string bytes;
  bool directory = false;
};

// Reads at most kMaxFileBytes. A directory reads as no bytes; a file that
// is not stored on a file system is refused before its first byte, naming
// the path and what it is.
platform::Result<FileBytes> ReadFile(const std::string& path) {
  using platform::io::ReadFault;
  auto read = platform::io::ReadFile(path, kMaxFileBytes);
  if (read) return FileBytes{std::move(*read), false};
  const platform::io::ReadFailure& failure = read.error();
  switch (failure.fault) {
    case ReadFault::kDirectory:
      return FileBytes{{}, true};
    case ReadFault::kOpen:
      return platform::Fail(std::string(kReadFailure) + "open " + path + ": " + failure.reason);
    case ReadFault::kNotStored:
      return platform::Fail(std::string(kReadFailure) + platform::text::Quote(path) + " " +
                            failure.reason);
    case ReadFault::kTooLarge:
      return platform::Fail(std::string(kReadFailure) + "read " + path +
                            ": larger than 64 MiB, the most a configuration file may hold");
    case ReadFault::kRead:
      break;
  }
  // Any failure after the open would leave a truncated file to decode.
  return platform::Fail(std::string(kReadFailure) + "read " + path + ": " + failure.reason);
}

// Edit distance between two short texts, without regard to letter case.
std::size_t Distance(std::string_view a, std::string_view b) {
  const std::string x = AsciiLower(a);
  const std::string y = AsciiLower(b);
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[y.size()];
}

// The word among `known` that `word` most likely stands for: the same word in
// other letter case, a word it begins with ("warn" for "warning"), or one
// within two edits; empty when none is close.
std::string_view Closest(std::string_view word, std::span<const std::string_view> known) {
  for (std::string_view k : known) {
    if (AsciiLower(k) == AsciiLower(word)) return k;
  }
  for (std::string_view k : known) {
    if (k.size() >= 3 && AsciiLower(word).starts_with(AsciiLower(k))) return k;
  }
  std::string_view best;
  std::size_t best_distance = 3;
  for (std::string_view k : known) {
    const std::size_t d = Distance(word, k);
    if (d < best_distance && d < k.size()) {
      best = k;
      best_distance = d;
    }
  }
  return best;
}

// Where a record of the schema sits, as a file's author would say it.
std::string_view Place(const yaml::RecordType* type) {
  if (type == &records::kLink.type) return "in a links entry";
  if (type == &records::kCallStat.type) return "in a callStats entry";
  if (type == &records::kCallStatNode.type) return "in a callStats node";
  if (type == &records::kExportTarget.type) return "in an export target";
  if (type == &records::kAuth.type) return "in an auth mapping";
  if (type == &records::kQueryDepricated.type) return "in a queries entry";
  if (type == &records::kLeaderElection.type) return "in the leaderElection section";
  return "at the top level";
}

std::string Quote(std::string_view s) { return platform::text::Quote(s); }

// The text of a finding of the decoder.
std::string Text(const yaml::Finding& f) {
  using YamlKind = yaml::Finding::Kind;
  const std::string place(Place(f.record));
  switch (f.kind) {
    case YamlKind::kWrongKind:
      return std::string(kDecodeFailure) + "yaml: unmarshal errors: " + f.text;
    case YamlKind::kSyntax:
    case YamlKind::kAnchor:
    case YamlKind::kMerge:
    case YamlKind::kAliasBudget:
      return std::string(kDecodeFailure) + f.text;
    case YamlKind::kWrongCase:
      return "key " + Quote(f.key) + " " + place + " is not " + Quote(f.field->key) +
             " (keys are case-sensitive): the service ignores it and its value";
    case YamlKind::kUnknownKey: {
      if (f.anchors) {
        return "key " + Quote(f.key) + " " + place +
               " is not a setting: the service ignores it; its anchors serve the aliases";
      }
      std::vector<std::string_view> keys;
      for (const yaml::Field& field : f.record->fields) keys.push_back(field.key);
      const std::string_view meant = Closest(f.key, keys);
      std::string text = "unknown key " + Quote(f.key) + " " + place;
      if (!meant.empty()) text += " (did you mean " + Quote(meant) + "?)";
      return text + ": the service ignores it and its value";
    }
    case YamlKind::kDuplicateKey:
      return "key " + Quote(f.key) + " is given twice " + place +
             ": the service takes the later value and ignores the earlier one";
  }
  return f.text;
}

Kind KindOf(const yaml::Finding& f) {
  using YamlKind = yaml::Finding::Kind;
  switch (f.kind) {
    case YamlKind::kSyntax: return Kind::kSyntax;
    case YamlKind::kAnchor: return Kind::kAnchor;
    case YamlKind::kMerge: return Kind::kMerge;
    case YamlKind::kAliasBudget: return Kind::kAliasBudget;
    case YamlKind::kWrongKind: return Kind::kWrongKind;
    case YamlKind::kUnknownKey: return f.anchors ? Kind::kAnchorsOnly : Kind::kUnknownKey;
    case YamlKind::kWrongCase: return Kind::kWrongCase;
    case YamlKind::kDuplicateKey: return Kind::kDuplicateKey;
  }
  return Kind::kSyntax;
}

void Add(Inspection* in, const std::string& path, std::uint32_t line, Kind kind,
         std::string text) {
  if (in == nullptr) return;
  in->findings.push_back(Finding{path, line, 0, kind, std::move(text)});
}

std::string LogLevelText(const std::string& level) {
  std::string text = "logLevel " + Quote(level) + " is not one of debug, info, warn, error";
  const std::string_view meant = Closest(level, kLogLevels);
  if (!meant.empty()) text += " (did you mean " + Quote(meant) + "?)";
  return text + ": the service logs at info";
}

// Where each entry of `config` stands, from `places` (the decoder's notes).
void NoteEntryLines(const yaml::Located& places, AppConfig& config) {
  config.LinkLines.assign(config.Links.size(), 0);
  for (std::size_t i = 0; i < config.Links.size(); ++i) {
    if (const yaml::Located* item = places.Item("links", i)) config.LinkLines[i] = item->item_line();
  }
  config.CallStatLines.assign(config.CallStats.size(), 0);
  for (std::size_t i = 0; i < config.CallStats.size(); ++i) {
    if (const yaml::Located* item = places.Item("callStats", i)) {
      config.CallStatLines[i] = item->item_line();
    }
  }
}

// Loads `path` into `config`; with `in`, noting what Inspect reports.
platform::Status Run(const std::string& path, AppConfig& config, Inspection* in) {
  auto read = ReadFile(path);
  if (!read) {
    Add(in, path, 0, Kind::kUnreadable, read.error().text);
    return std::unexpected(std::move(read.error()));
  }
  FileBytes file = std::move(*read);
  if (file.directory) {
    Add(in, path, 0, Kind::kDirectory,
        "is a directory: the service reads it as an empty configuration and runs no job");
  }

  std::vector<yaml::Finding> found;
  platform::Status decoded;
  std::optional<yaml::Document> doc;
  // Without an inspection, only where each entry stands is noted.
  yaml::Located entry_places;
  try {
    yaml::Finding failure;
    auto parsed = yaml::Parse(file.bytes, in != nullptr ? &failure : nullptr);
    std::string().swap(file.bytes);  // the document holds what it needs
    if (parsed) {
      doc.emplace(std::move(*parsed));
      yaml::Notes notes{nullptr, &entry_places, true};
      if (in != nullptr) notes = yaml::Notes{&found, &in->located};
      decoded = DecodeInto(*doc, config, notes);
      NoteEntryLines(in != nullptr ? in->located : entry_places, config);
    } else {
      if (in != nullptr) found.push_back(std::move(failure));
      decoded = std::unexpected(std::move(parsed.error()));
    }
  } catch (const std::bad_alloc&) {
    decoded = platform::Fail(Reason(ENOMEM));
  }
  if (in != nullptr) {
    for (const yaml::Finding& f : found) {
      Add(in, path, f.line, KindOf(f), Text(f));
      in->findings.back().column = f.column;
    }
  }
  if (!decoded) {
    std::string text = std::string(kDecodeFailure) + decoded.error().text;
    // Memory ran out: the decoder noted nothing of it.
    if (in != nullptr && (in->findings.empty() || !in->findings.back().Refuses())) {
      Add(in, path, 0, Kind::kUnreadable, text);
    }
    return platform::Fail(std::move(text));
  }
  ResolvePasswordFiles(config, path);
  if (!config.QueriesDepricated.empty()) {
    const std::string text = "config error: queries should be renamed to links";
    Add(in, path, in != nullptr ? in->located.KeyLine("queries") : 0, Kind::kObsolete, text);
    return platform::Fail(text);
  }
  // A section that cannot work stops the start like a file that cannot be
  // read, so that no instance leads or stands by without saying so.
  if (config.LeaderElection) {
    auto settings = CheckElection(*config.LeaderElection);
    if (!settings) {
      const std::string text = "config error: " + settings.error().text;
      Add(in, path, in != nullptr ? in->located.KeyLine("leaderElection") : 0,
          Kind::kLeaderElection, text);
      return platform::Fail(text);
    }
    config.Election = std::move(*settings);
  }
  if (!config.LogLevel.empty() &&
      std::find(std::begin(kLogLevels), std::end(kLogLevels), config.LogLevel) ==
          std::end(kLogLevels)) {
    Add(in, path, in != nullptr ? in->located.LineOf("logLevel") : 0, Kind::kLogLevel,
        LogLevelText(config.LogLevel));
  }
  return {};
}

}  // namespace

platform::Result<AppConfig> Load(const std::string& path) {
  AppConfig config;
  TRY(Run(path, config, nullptr));
  return config;
}

Inspection Inspect(const std::string& path) {
  Inspection in;
  if (auto status = Run(path, in.config, &in); !status) in.failure = std::move(status.error());
  return in;
}

}  // namespace appconfig
