// Loading the configuration file: the one path from the file to the
// decoded configuration that the service and its checker share. The service
// takes the configuration or the message that ends it; the checker asks for
// everything the decoder found on the way, with places.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/appconfig/config.h"
#include "internal/platform/error/result.h"
#include "internal/platform/yaml/located.h"

namespace appconfig {

// The most bytes a configuration file may hold: far above any written
// configuration (100,000 entries take about 40 MB), and a bound on what a
// file that grows while it is read costs before it fails.
inline constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;

// One thing found in the file, at its place.
struct Finding {
  enum class Kind : std::uint8_t {
    // The service refuses the file and exits:
    kUnreadable,   // it cannot be opened or read, or it is too large
    kSyntax,       // a fault in the YAML form
    kAnchor,       // an alias to no anchor, or one inside its own anchor
    kMerge,        // a merge key whose value is not mappings
    kAliasBudget,  // aliases that expand or copy far beyond the file
    kWrongKind,    // a value of the wrong kind
    kObsolete,     // "queries" holds an entry
    kLeaderElection,  // a "leaderElection" section that cannot work
    // The service goes on without what is written:
    kDirectory,     // a directory, read as an empty file
    kUnknownKey,    // a key that the schema does not name
    kWrongCase,     // a key of the schema in other letter case
    kDuplicateKey,  // a key given twice in one mapping: the earlier is lost
    kLogLevel,      // a "logLevel" that names no threshold
    // Written for the author's own use:
    kAnchorsOnly,  // a top-level key that the schema does not name and that
                   // defines anchors, most likely only for reuse
  };

  std::string file;
  std::uint32_t line = 0;  // counted from 1; 0 for the file as a whole
  std::uint32_t column = 0;
  Kind kind = Kind::kUnreadable;
  // One line: for the kinds that refuse the file, the message the service
  // ends with (a list of wrong kinds gives one finding per value, each with
  // the heading); for the others, what is written and what the service does.
  std::string text;

  // Whether the service refuses the file because of it.
  bool Refuses() const { return kind <= Kind::kLeaderElection; }
};

struct Inspection {
  // The configuration as decoded; when decoding failed, what it got to.
  AppConfig config;
  // In document order, then the file-wide ones.
  std::vector<Finding> findings;
  // The message the service ends with; empty when it starts.
  std::optional<platform::Error> failure;
  // Where each record of `config` was written.
  platform::yaml::Located located;
};

// Reads the file at `path` (relative to the working directory) to its end,
// decodes it (decode.h), takes relative password files from the file's
// directory (password_file.h), refuses the obsolete layout and checks the
// "leaderElection" section into AppConfig::Election. Returns the
// configuration, or the whole message that ends the process:
//   "failed to load read configuration file: open <path>: <reason>"
//   "failed to load read configuration file: read <path>: <reason>"
//   "failed to load read configuration file: read <path>: larger than 64 MiB,
//    the most a configuration file may hold"  (counted in the bytes read)
//   "failed to load read configuration file: \"<path>\" is a FIFO, not a
//    regular file"  (also a socket, a device, or "is on procfs, not a regular
//    file" for a file of a kernel file system: platform/io/read_file.h; the
//    open never waits and nothing of such a file is read)
//   "failed to load unmarshal configuration file: <decode failure>"
//   "config error: queries should be renamed to links"
//   "config error: leaderElection: <cause>"  (election.h)
// A directory reads as no bytes and gives the empty configuration. Running
// out of memory while reading or decoding is a failure like the others, with
// the reason "cannot allocate memory". Writes nothing and logs nothing;
// thread-safe.
[[nodiscard]] platform::Result<AppConfig> Load(const std::string& path);

// Load, telling all it found. Thread-safe.
Inspection Inspect(const std::string& path);

}  // namespace appconfig
