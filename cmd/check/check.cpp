#include "cmd/check/check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <iterator>
#include <span>
#include <utility>

#include "cmd/check/locate.h"
#include "cmd/svc/render.h"
#include "internal/appconfig/decode.h"
#include "internal/appconfig/init.h"
#include "internal/appconfig/leader_election.h"
#include "internal/platform/cron/next.h"
#include "internal/platform/cron/parse.h"
#include "internal/platform/http/url.h"
#include "internal/platform/prometheus/client.h"
#include "internal/platform/text/ascii.h"
#include "internal/platform/text/quote.h"
#include "internal/platform/yaml/document.h"

namespace check {
namespace {

constexpr std::string_view kExits = "; the service exits with status 1";
constexpr std::string_view kTargetFails =
    ": every run of this job fails at this target, and the targets after it "
    "get nothing";

std::string Quote(std::string_view s) { return platform::text::Quote(s); }

// Keeps a line one line: a value can hold line breaks (a quoted YAML scalar),
// and reasons from the cron parser quote the expression as written.
std::string OneLine(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

using platform::text::AsciiLower;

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
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[y.size()];
}

// The word among `known` that `word` most likely stands for: the same word in
// other letter case, a word it begins with ("warning" for "warn"), or one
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
std::string_view Place(const platform::yaml::RecordType* type) {
  const std::string_view name = type ? type->name : "";
  if (name == "appconfig.Link") return "in a links entry";
  if (name == "appconfig.CallStat") return "in a callStats entry";
  if (name == "appconfig.CallStatNode") return "in a callStats node";
  if (name == "appconfig.ExportTarget") return "in an export target";
  if (name == "appconfig.Auth") return "in an auth mapping";
  if (name == "appconfig.QueryDepricated") return "in a queries entry";
  return "at the top level";
}

std::vector<std::string_view> Keys(const platform::yaml::RecordType* type) {
  std::vector<std::string_view> keys;
  if (type == nullptr) return keys;
  for (const platform::yaml::Field& f : type->fields) keys.push_back(f.key);
  return keys;
}

std::string IgnoredKeyText(const IgnoredKey& ignored) {
  const std::vector<std::string_view> keys = Keys(ignored.in);
  const std::string_view meant = Closest(ignored.key, keys);
  std::string text;
  if (!meant.empty() && AsciiLower(meant) == AsciiLower(ignored.key)) {
    text = "key " + Quote(ignored.key) + " " + std::string(Place(ignored.in)) +
           " is not " + Quote(meant) + " (keys are case-sensitive)";
  } else {
    text = "unknown key " + Quote(ignored.key) + " " + std::string(Place(ignored.in));
    if (!meant.empty()) text += " (did you mean " + Quote(meant) + "?)";
  }
  return text + ": the service ignores it and its value";
}

std::vector<std::string_view> SplitFields(std::string_view expr) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (i < expr.size()) {
    while (i < expr.size() && space(expr[i])) ++i;
    const std::size_t start = i;
    while (i < expr.size() && !space(expr[i])) ++i;
    if (i > start) fields.push_back(expr.substr(start, i - start));
  }
  return fields;
}

// The first "line N" in a decoder's message; 1 when there is none.
std::uint32_t FirstLine(std::string_view text) {
  const std::size_t at = text.find("line ");
  if (at == std::string_view::npos) return 1;
  std::uint32_t line = 0;
  for (std::size_t i = at + 5; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    line = line * 10 + static_cast<std::uint32_t>(text[i] - '0');
    if (line > 100'000'000) break;
  }
  return line == 0 ? 1 : line;
}

constexpr std::string_view kLeaderElection = "leaderElection";

// The line of the "leaderElection" key; 1 when it cannot be found.
std::uint32_t LeaderElectionLine(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto section = appconfig::DecodeLeaderElection(bytes);
  return section && *section ? (*section)->Line : 1;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<Walk> WalkFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto doc = platform::yaml::Parse(bytes);
  if (!doc) return std::nullopt;
  auto walk = Locate(*doc, appconfig::Schema());
  if (!walk) return std::nullopt;
  return std::move(*walk);
}

// An HTTP method token (RFC 9110): letters, digits and !#$%&'*+-.^_`|~.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

class Checker {
 public:
  Checker(std::string path, std::chrono::system_clock::time_point now, int next_runs)
      : path_(std::move(path)), now_(now), next_runs_(next_runs) {}

  Report Run() {
    if (IsDirectory(path_)) {
      Add(1, "is a directory: the service reads it as an empty configuration "
             "and runs no job");
      report_.config = appconfig::AppConfig{};
      return Finish();
    }
    auto loaded = appconfig::Load(path_);
    if (!loaded) {
      LoadFailure(loaded.error().text);
      return Finish();
    }
    if (auto walk = WalkFile(path_)) walk_ = std::move(*walk);
    const appconfig::AppConfig& config = *loaded;
    const Located& root = walk_.root;

    for (const IgnoredKey& ignored : walk_.ignored) {
      // The election's section is decoded apart from the tables (leader_election.h).
      if (ignored.in == &appconfig::Schema() && ignored.key == kLeaderElection) continue;
      Add(ignored.line, IgnoredKeyText(ignored));
    }
    LogLevel(config.LogLevel, root.LineOf("logLevel"));
    if (config.Links.empty() && config.CallStats.empty()) {
      std::uint32_t line = root.KeyLine("links");
      if (line == 0) line = root.KeyLine("callStats");
      Add(line, "no jobs: \"links\" and \"callStats\" are both empty, so the "
                "service starts and runs nothing");
    }
    for (std::size_t i = 0; i < config.Links.size(); ++i) {
      LinkJob(config.Links[i], Entry(root.Item("links", i)));
    }
    for (std::size_t i = 0; i < config.CallStats.size(); ++i) {
      CallStatJob(config.CallStats[i], Entry(root.Item("callStats", i)));
    }
    report_.config = std::move(*loaded);
    return Finish();
  }

 private:
  static const Located& Entry(const Located* located) {
    static const Located kNowhere;
    return located ? *located : kNowhere;
  }

  void Add(std::uint32_t line, std::string text, bool note = false) {
    report_.problems.push_back(
        Problem{std::max<std::uint32_t>(line, 1), OneLine(std::move(text)), note});
  }

  Report Finish() {
    auto& problems = report_.problems;
    std::stable_sort(problems.begin(), problems.end(),
                     [](const Problem& a, const Problem& b) { return a.line < b.line; });
    // A value shared through an alias is checked once per use; say it once.
    std::vector<Problem> unique;
    for (Problem& p : problems) {
      const bool seen = std::any_of(unique.begin(), unique.end(), [&](const Problem& u) {
        return u.line == p.line && u.text == p.text && u.note == p.note;
      });
      if (!seen) unique.push_back(std::move(p));
    }
    problems = std::move(unique);
    return std::move(report_);
  }

  void LoadFailure(const std::string& message) {
    // The decoder lists every value of the wrong kind, one per line under a
    // heading; each becomes a problem of its own line.
    static constexpr std::string_view kBreak = "\n  ";
    const std::size_t first = message.find(kBreak);
    if (first != std::string::npos) {
      const std::string heading = message.substr(0, first);
      std::size_t at = first;
      while (at != std::string::npos) {
        const std::size_t start = at + kBreak.size();
        const std::size_t next = message.find(kBreak, start);
        const std::string item = message.substr(start, next == std::string::npos ? std::string::npos : next - start);
        Add(FirstLine(item), heading + " " + item + std::string(kExits));
        at = next;
      }
      return;
    }
    std::uint32_t line = FirstLine(message);
    if (message == "config error: queries should be renamed to links") {
      if (auto walk = WalkFile(path_)) line = walk->root.KeyLine("queries");
    } else if (message.starts_with("failed to load read")) {
      line = 1;
    } else if (message.starts_with("config error: leaderElection: ") &&
               message.find(": line ") == std::string::npos) {
      line = LeaderElectionLine(path_);
    }
    Add(line, message + std::string(kExits));
  }

  void LogLevel(const std::string& level, std::uint32_t line) {
    static constexpr std::string_view kLevels[] = {"debug", "info", "warn", "error"};
    if (level.empty() || std::find(std::begin(kLevels), std::end(kLevels), level) != std::end(kLevels)) {
      return;
    }
    std::string text = "logLevel " + Quote(level) + " is not one of debug, info, warn, error";
    const std::string_view meant = Closest(level, kLevels);
    if (!meant.empty()) text += " (did you mean " + Quote(meant) + "?)";
    Add(line, text + ": the service logs at info");
  }

  // Checks the schedule; returns it when the job will run at all.
  std::optional<platform::cron::Schedule> Schedule(const std::string& expr, std::uint32_t line) {
    auto schedule = platform::cron::Parse(expr);
    if (!schedule) {
      Add(line, "cron expression " + Quote(expr) + " is rejected (" + schedule.error().text +
                    "): the service never runs this job");
      return std::nullopt;
    }
    if (!platform::cron::Next(*schedule, now_)) {
      Add(line, "cron expression " + Quote(expr) +
                    " matches no time within five years: the service never runs this job");
      return std::nullopt;
    }
    const std::vector<std::string_view> fields = SplitFields(expr);
    if (fields.size() == 5) {
      Add(line,
          "cron expression " + Quote(expr) + " has 5 fields: the first, " + Quote(fields[0]) +
              ", is the seconds (then minutes, hours, day of month, month; day of week is \"*\")",
          true);
    }
    return *schedule;
  }

  void Prometheus(const std::string& address, std::uint32_t line) {
    static constexpr std::string_view kFails =
        ": every run of this job fails before its first query";
    if (address.empty()) {
      Add(line, "no prometheus address" + std::string(kFails));
      return;
    }
    const std::string shown = Quote(svc::MaskUrlPassword(address));
    auto client = platform::prometheus::NewClient(address);
    if (!client) {
      std::string cause = client.error().text;
      static constexpr std::string_view kPrefix = "parse Prometheus address: ";
      if (cause.starts_with(kPrefix)) cause.erase(0, kPrefix.size());
      Add(line, "prometheus address " + shown + " does not parse (" + cause + ")" + std::string(kFails));
      return;
    }
    auto url = platform::http::ParseUrl(address);
    if (url && url->scheme != "http" && url->scheme != "https") {
      Add(line, "prometheus address " + shown + " is not http or https" + std::string(kFails));
    }
  }

  void Targets(const std::vector<appconfig::ExportTarget>& targets, const Located& entry) {
    if (targets.empty()) {
      Add(entry.LineOf("exportTargets"),
          "no export targets: every run of this job queries Prometheus and sends nothing");
      return;
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
      Target(targets[i], Entry(entry.Item("exportTargets", i)));
    }
  }

  void Target(const appconfig::ExportTarget& t, const Located& at) {
    if (t.Type != "http") {
      Add(at.LineOf("type"),
          (t.Type.empty() ? std::string("export target has no type")
                          : "export target type " + Quote(t.Type) + " is not \"http\"") +
              ": every run of this job fails at this target with \"unsupported export "
              "type\", and the targets after it get nothing");
    }
    if (t.Name != "kivo") {
      Add(at.LineOf("name"),
          (t.Name.empty() ? std::string("export target has no name")
                          : "export target name " + Quote(t.Name) + " is not \"kivo\"") +
              ": every run of this job fails at this target with \"unsupported export "
              "name\", and the targets after it get nothing");
    }
    Url(t.Url, at.LineOf("url"));
    if (!t.Method.empty() && !IsToken(t.Method)) {
      Add(at.LineOf("method"),
          "export target method " + Quote(t.Method) + " is not an HTTP method" + std::string(kTargetFails));
    }
    const Located* auth = at.Record("auth");
    const std::uint32_t auth_line =
        auth && auth->KeyLine("type") != 0 ? auth->KeyLine("type") : at.LineOf("auth");
    if (!t.Auth.Type.empty() && AsciiLower(t.Auth.Type) != "basic") {
      Add(auth_line, "auth type " + Quote(t.Auth.Type) +
                         " is not \"basic\": the service sends no credentials to this target");
    } else if (t.Auth.Type.empty() && (!t.Auth.Username.empty() || !t.Auth.Password.empty())) {
      Add(auth_line, "auth has a username or password but no type \"basic\": the service "
                     "sends no credentials to this target");
    }
  }

  void Url(const std::string& url, std::uint32_t line) {
    if (url.empty()) {
      Add(line, "export target has no url: every run of this job fails at this target with "
                "\"URL undefined for export target kivo\", and the targets after it get nothing");
      return;
    }
    const std::string shown = Quote(svc::MaskUrlPassword(url));
    auto parsed = platform::http::ParseUrl(url);
    if (!parsed) {
      Add(line, "export target url " + shown + " does not parse (" + parsed.error().text + ")" +
                    std::string(kTargetFails));
    } else if (parsed->scheme != "http" && parsed->scheme != "https") {
      Add(line, "export target url " + shown + " is not http or https" + std::string(kTargetFails));
    } else if (parsed->host.empty()) {
      Add(line, "export target url " + shown + " has no host" + std::string(kTargetFails));
    } else if (url.ends_with('/')) {
      Add(line,
          "export target url " + shown +
              " ends in \"/\": documents go to a path with \"//kivo/KivoNOC/statistics\" in it",
          true);
    }
  }

  void Empty(const std::string& value, std::string_view key, const Located& at,
             std::string_view consequence) {
    if (value.empty()) Add(at.LineOf(key), "no " + std::string(key) + ": " + std::string(consequence));
  }

  void LinkJob(const appconfig::Link& link, const Located& at) {
    const auto schedule = Schedule(link.Cron, at.LineOf("cron"));
    Prometheus(link.Prometheus, at.LineOf("prometheus"));
    Empty(link.Query, "query", at, "every run of this job fails at its query");
    Targets(link.ExportTargets, at);
    List("Worker Links " + svc::Render(link), at.line(), schedule);
  }

  void CallStatJob(const appconfig::CallStat& stat, const Located& at) {
    const auto schedule = Schedule(stat.Cron, at.LineOf("cron"));
    Prometheus(stat.Prometheus, at.LineOf("prometheus"));
    Targets(stat.ExportTargets, at);
    if (stat.Nodes.empty()) {
      Add(at.LineOf("nodes"), "no nodes: every run of this job queries nothing and sends nothing");
    }
    for (std::size_t i = 0; i < stat.Nodes.size(); ++i) {
      const appconfig::CallStatNode& node = stat.Nodes[i];
      const Located& n = Entry(at.Item("nodes", i));
      static constexpr std::string_view kQueryFails =
          "every run of this job fails at this node's queries, and later nodes get nothing";
      Empty(node.Numberofactivecalls, "numberofactivecalls", n, kQueryFails);
      Empty(node.Numberofcalls, "numberofcalls", n, kQueryFails);
      Empty(node.Condition, "condition", n, kQueryFails);
    }
    List("Worker CallStats " + svc::Render(stat), at.line(), schedule);
  }

  void List(const std::string& rendered, std::uint32_t line,
            const std::optional<platform::cron::Schedule>& schedule) {
    std::string& out = report_.jobs;
    out += OneLine(rendered);
    out += "\n  defined at ";
    out += path_;
    out += ':';
    out += std::to_string(std::max<std::uint32_t>(line, 1));
    out += '\n';
    if (!schedule) {
      out += "  never runs\n";
      return;
    }
    std::optional<std::time_t> t = platform::cron::Next(*schedule, now_);
    for (int i = 0; i < next_runs_ && t; ++i) {
      out += "  next run at " + LocalTime(*t) + "\n";
      t = platform::cron::Next(*schedule, *t);
    }
  }

  std::string path_;
  std::chrono::system_clock::time_point now_;
  int next_runs_;
  Walk walk_;
  Report report_;
};

}  // namespace

bool Report::Faulty() const {
  return std::any_of(problems.begin(), problems.end(), [](const Problem& p) { return !p.note; });
}

std::string Report::ProblemLines(std::string_view path) const {
  std::string out;
  for (const Problem& p : problems) {
    out += path;
    out += ':';
    out += std::to_string(p.line);
    out += p.note ? ": note: " : ": ";
    out += p.text;
    out += '\n';
  }
  return out;
}

Report Check(const std::string& path, std::chrono::system_clock::time_point now, int next_runs) {
  return Checker(path, now, std::clamp(next_runs, 0, kMaxNextRuns)).Run();
}

std::string LocalTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  long minutes = local.tm_gmtoff / 60;
  std::string out(text, n);
  out.push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  const auto two = [&out](long v) {
    out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
  };
  two(minutes / 60);
  out.push_back(':');
  two(minutes % 60);
  return out;
}

}  // namespace check
