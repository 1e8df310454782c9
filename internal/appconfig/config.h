// The configuration records and the process-wide `Config`. Every leaf is a
// text as written in the file (null forms give the empty text); lists keep
// file order. The fields of each record, with their keys, are listed once,
// in schema.h. `Config` is written once by `Init` on the main thread before any
// other thread exists; the job registration then takes its entries over,
// and the rest is only read afterwards.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/yaml/schema.h"

namespace appconfig {

struct Auth {
  std::string Type;
  std::string Username;
  std::string Password;
  // A file that holds the password instead, read at each delivery; after
  // loading, a relative path is already taken from the configuration
  // file's directory (password_file.h). Initialised explicitly so that a
  // record written as {type, username, password} needs no fourth value.
  std::string PasswordFile = {};

  bool operator==(const Auth&) const = default;
};

struct ExportTarget {
  std::string Type;
  std::string Url;
  std::string Method;
  std::string Name;
  appconfig::Auth Auth;
  // The time limit of each delivery to this target, as a duration of the
  // cron's "@every" grammar ("30s", "1m30s"); empty: the delivery limit of
  // every target (exporter/time_limit.h). Initialised explicitly, as
  // Auth::PasswordFile is, so that a record written as {type, url, method,
  // name, auth} needs no sixth value.
  std::string Timeout = {};

  bool operator==(const ExportTarget&) const = default;
};

struct Link {
  std::string Cron;
  std::string Prometheus;
  std::string Query;
  std::string Siteuuid;
  std::string Linkid;
  std::string Linktype;
  std::string Source;
  std::string Dest;
  std::vector<ExportTarget> ExportTargets;

  // Whole content: a reload keeps an entry whose content is unchanged.
  bool operator==(const Link&) const = default;
};

// An entry of the obsolete name of the link list, "queries": a link under
// another name (errors call it appconfig.QueryDepricated), decoded only to
// be refused.
using QueryDepricated = Link;

struct CallStatNode {
  std::string Siteuuid;
  std::string Numberofactivecalls;
  std::string Numberofcalls;
  std::string Condition;

  bool operator==(const CallStatNode&) const = default;
};

struct CallStat {
  std::string Cron;
  std::string Prometheus;
  std::string Source;
  std::vector<ExportTarget> ExportTargets;
  std::vector<CallStatNode> Nodes;

  bool operator==(const CallStat&) const = default;
};

// The optional "leaderElection" section as written. It judges the kinds
// of its own values (a Section of the tables): a value of the wrong kind
// lands in `Misfit`, and the check at load (election.h) refuses it in the
// section's own words.
struct LeaderElection {
  std::vector<std::string> Endpoints;
  std::string Key;
  std::string Ttl;
  platform::yaml::Misfit Misfit = {};
};

// The section as the election runs with it: checked once, when the file
// is loaded (election.h), and read as it stands from then on.
struct ElectionSettings {
  std::vector<std::string> Endpoints;  // base URLs, without a trailing "/"
  std::string Key;
  std::chrono::seconds Ttl{10};

  bool operator==(const ElectionSettings&) const = default;
};

struct AppConfig {
  std::vector<QueryDepricated> QueriesDepricated;
  std::vector<Link> Links;
  std::vector<CallStat> CallStats;
  std::string LogLevel;
  std::optional<appconfig::LeaderElection> LeaderElection;  // absent: no election
  // Not decoded but filled by Load: LeaderElection, checked.
  std::optional<ElectionSettings> Election;
  // Where each entry of Links and CallStats stands in the file (the line of
  // its list item, from 1), index for index; filled by Load, for what shows
  // an entry by its line.
  std::vector<std::uint32_t> LinkLines = {};
  std::vector<std::uint32_t> CallStatLines = {};
};

// The decoded configuration file as the start loaded it, filled by `Init`.
// A reload does not change it.
extern AppConfig Config;

}  // namespace appconfig
