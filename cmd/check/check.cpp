#include "cmd/check/check.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "cmd/check/destinations.h"
#include "cmd/check/listing.h"
#include "cmd/check/one_line.h"
#include "cmd/check/shown_url.h"
#include "internal/appconfig/load.h"
#include "internal/appconfig/password_file.h"
#include "internal/appconfig/render.h"
#include "internal/appconfig/schema.h"
#include "internal/appconfig/secrets.h"
#include "internal/exporter/target.h"
#include "internal/exporter/time_limit.h"
#include "internal/platform/cron/next.h"
#include "internal/platform/cron/parse.h"
#include "internal/platform/cron/verdict.h"
#include "internal/platform/http/url.h"
#include "internal/platform/prometheus/client.h"
#include "internal/platform/text/ascii.h"
#include "internal/platform/text/local_time.h"
#include "internal/platform/text/quote.h"

namespace check {
namespace {

using platform::yaml::Located;
using Secrets = platform::secret::Secrets;

// A refused file: a start ends, a reload leaves the service as it was.
constexpr std::string_view kExits =
    "; a start exits with status 1, a reload keeps the running configuration";
constexpr std::string_view kTargetFails =
    ": every run of this job fails at this target, and the targets after it "
    "get nothing";

std::string Quote(std::string_view s) { return platform::text::Quote(s); }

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

bool IsNote(appconfig::Finding::Kind kind) { return kind == appconfig::Finding::Kind::kAnchorsOnly; }

// Appends a text that two records share exactly when every text of theirs
// is the same: each text with its length before it, so that no two
// different records run together into the same key.
void AppendContent(std::string& key, const platform::yaml::RecordType& type, const void* record) {
  using platform::yaml::FieldKind;
  for (const platform::yaml::Field& field : type.fields) {
    const void* value = field.In(record);
    switch (field.kind) {
      case FieldKind::kText: {
        const auto& text = *static_cast<const std::string*>(value);
        key += std::to_string(text.size());
        key += ':';
        key += text;
        break;
      }
      case FieldKind::kTexts:
        key += '[';
        for (const std::string& text : *static_cast<const std::vector<std::string>*>(value)) {
          key += std::to_string(text.size());
          key += ':';
          key += text;
        }
        key += ']';
        break;
      case FieldKind::kRecord:
      case FieldKind::kOptional:
        key += '{';
        if (const void* held = field.Held(record)) AppendContent(key, *field.type, held);
        key += '}';
        break;
      case FieldKind::kList:
        key += '[';
        for (std::size_t i = 0; i < field.type->list_size(value); ++i) {
          AppendContent(key, *field.type, field.type->list_item(value, i));
        }
        key += ']';
        break;
    }
  }
}

class Checker {
 public:
  Checker(std::string path, std::chrono::system_clock::time_point now, int next_runs, bool records)
      : path_(std::move(path)), now_(now), next_runs_(next_runs), records_(records) {}

  Report Run() {
    appconfig::Inspection in = appconfig::Inspect(path_);
    report_.secrets = appconfig::Secrets(in.config);
    shown_path_ = report_.secrets.Scrub(path_);
    // Lines that belong to no one entry are scrubbed of every secret.
    scrub_ = &report_.secrets;
    bool directory = false;
    for (const appconfig::Finding& f : in.findings) {
      directory |= f.kind == appconfig::Finding::Kind::kDirectory;
      Add(f.line, f.Refuses() ? f.text + std::string(kExits) : f.text, IsNote(f.kind));
    }
    if (in.failure) return Finish();
    if (directory) {
      report_.config = std::move(in.config);
      return Finish();
    }

    const appconfig::AppConfig& config = in.config;
    const Located& root = in.located;
    if (config.Links.empty() && config.CallStats.empty()) {
      std::uint32_t line = root.KeyLine("links");
      if (line == 0) line = root.KeyLine("callStats");
      Add(line, "no jobs: \"links\" and \"callStats\" are both empty, so the "
                "service starts and runs nothing");
    }
    for (std::size_t i = 0; i < config.Links.size(); ++i) {
      LinkJob(config.Links[i], Entry(root.Item("links", i)));
      report_.link_lines.push_back(ItemLine(root, "links", i));
    }
    for (std::size_t i = 0; i < config.CallStats.size(); ++i) {
      CallStatJob(config.CallStats[i], Entry(root.Item("callStats", i)));
      report_.call_stat_lines.push_back(ItemLine(root, "callStats", i));
    }
    const auto link_copies = Twice("links", appconfig::records::kLink.type, config.Links, root);
    const auto stat_copies =
        Twice("callStats", appconfig::records::kCallStat.type, config.CallStats, root);
    for (Problem& p : SharedDestinations(config, root, link_copies, stat_copies)) {
      Add(p.line, std::move(p.text));
    }
    report_.config = std::move(in.config);
    return Finish();
  }

 private:
  static const Located& Entry(const Located* located) {
    static const Located kNowhere;
    return located ? *located : kNowhere;
  }

  static std::uint32_t ItemLine(const Located& root, std::string_view key, std::size_t i) {
    return std::max<std::uint32_t>(Entry(root.Item(key, i)).item_line(), 1);
  }

  void Add(std::uint32_t line, std::string text, bool note = false) {
    report_.problems.push_back(
        Problem{std::max<std::uint32_t>(line, 1), scrub_->Scrub(OneLine(std::move(text))), note});
  }

  Report Finish() {
    report_.jobs += FormatJobs(rows_);
    auto& problems = report_.problems;
    std::stable_sort(problems.begin(), problems.end(),
                     [](const Problem& a, const Problem& b) { return a.line < b.line; });
    // A value shared through an alias is checked once per use; say it once.
    std::vector<Problem> unique;
    std::unordered_set<std::string> seen;  // the texts of the current line
    for (Problem& p : problems) {
      if (!unique.empty() && unique.back().line != p.line) seen.clear();
      if (seen.insert((p.note ? "n" : "e") + p.text).second) unique.push_back(std::move(p));
    }
    problems = std::move(unique);
    return std::move(report_);
  }

  // Names every entry of `entries` that repeats an earlier one whole: each
  // becomes a job of its own, so every document goes out once per copy.
  // Returns the indices of the copies.
  template <class Record>
  std::unordered_set<std::size_t> Twice(std::string_view key, const platform::yaml::RecordType& type,
                                        const std::vector<Record>& entries, const Located& root) {
    std::unordered_set<std::size_t> copies;
    std::unordered_map<std::string, std::uint32_t> first_line;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      std::string content;
      AppendContent(content, type, &entries[i]);
      const std::uint32_t line = std::max<std::uint32_t>(Entry(root.Item(key, i)).item_line(), 1);
      const auto [first, added] = first_line.emplace(std::move(content), line);
      if (added) continue;
      copies.insert(i);
      Add(line, std::string(key) + " entry is the same as the one at line " +
                    std::to_string(first->second) +
                    ": the service runs both, and sends every document twice");
    }
    return copies;
  }

  // Checks the schedule; returns it when the job will run at all.
  std::optional<platform::cron::Schedule> Schedule(const std::string& expr, std::uint32_t line) {
    // The service's own verdict on the expression, as it registers the job.
    platform::cron::Verdict verdict = platform::cron::Judge(expr, now_);
    switch (verdict.kind) {
      case platform::cron::Verdict::Kind::kRejected:
        Add(line, "cron expression " + Quote(expr) + " is rejected (" + verdict.reason +
                      "): the service never runs this job");
        return std::nullopt;
      case platform::cron::Verdict::Kind::kNever:
        Add(line, "cron expression " + Quote(expr) +
                      " matches no time within five years: the service never runs this job");
        return std::nullopt;
      case platform::cron::Verdict::Kind::kScheduled:
        break;
    }
    if (verdict.schedule.not_positive) {
      Add(line, "cron expression " + Quote(expr) +
                    " is an interval of zero or less: the service runs this job every second");
    }
    const std::vector<std::string_view> fields = SplitFields(expr);
    if (fields.size() == 5) {
      Add(line,
          "cron expression " + Quote(expr) + " has 5 fields: the first, " + Quote(fields[0]) +
              ", is the seconds (then minutes, hours, day of month, month; day of week is \"*\")",
          true);
    }
    return std::move(verdict.schedule);
  }

  void Prometheus(const std::string& address, std::uint32_t line) {
    static constexpr std::string_view kFails =
        ": every run of this job fails before its first query";
    if (address.empty()) {
      Add(line, "no prometheus address" + std::string(kFails));
      return;
    }
    const std::string shown = Quote(ShownUrl(address));
    auto url = platform::http::ParseUrlWithHost(address);
    if (!url) {
      Add(line, "prometheus address " + shown + " does not parse (" + url.error().text + ")" +
                    std::string(kFails));
      return;
    }
    if (auto client = platform::prometheus::NewClient(address); !client) {
      Add(line, "prometheus address " + shown + " does not parse (" + client.error().text + ")" +
                    std::string(kFails));
      return;
    }
    if (url->scheme != "http" && url->scheme != "https") {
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
    if (!exporter::SupportedType(t)) {
      Add(at.LineOf("type"),
          (t.Type.empty() ? std::string("export target has no type")
                          : "export target type " + Quote(t.Type) + " is not \"http\"") +
              ": every run of this job fails at this target with " +
              Quote(exporter::kUnsupportedType) + ", and the targets after it get nothing");
    }
    if (!exporter::SupportedName(t)) {
      Add(at.LineOf("name"),
          (t.Name.empty() ? std::string("export target has no name")
                          : "export target name " + Quote(t.Name) + " is not \"kivo\"") +
              ": every run of this job fails at this target with " +
              Quote(exporter::kUnsupportedName) + ", and the targets after it get nothing");
    }
    if (t.Url.empty()) {
      Add(at.LineOf("url"), "export target has no url: every run of this job fails at this "
                            "target with " + Quote(exporter::UrlUndefined(t)) +
                                ", and the targets after it get nothing");
    } else {
      Url(t.Url, at.LineOf("url"));
    }
    if (auto limit = exporter::DeliveryTimeLimit(t); !limit) {
      Add(at.LineOf("timeout"), "export target timeout " + Quote(t.Timeout) +
                                    " cannot serve: every run of this job fails at this target "
                                    "with " + Quote(limit.error().text) +
                                    ", and the targets after it get nothing");
    }
    if (t.Method.empty()) {
      Add(at.LineOf("method"), "export target has no method: the service sends every document "
                               "to it as a GET with a body");
    } else if (!exporter::UsableMethod(t.Method)) {
      Add(at.LineOf("method"),
          "export target method " + Quote(t.Method) + " is not an HTTP method" + std::string(kTargetFails));
    } else if (!exporter::StandardMethod(t.Method)) {
      Add(at.LineOf("method"), "export target method " + Quote(t.Method) +
                                   " is not a standard HTTP method: the service sends it as " +
                                   Quote(exporter::Method(t)) + ", which the interface is unlikely "
                                   "to accept");
    }
    const Located* auth = at.Record("auth");
    const std::uint32_t auth_line =
        auth && auth->KeyLine("type") != 0 ? auth->KeyLine("type") : at.LineOf("auth");
    const bool basic = platform::text::AsciiLower(t.Auth.Type) == "basic";
    const bool has_password = !t.Auth.Password.empty() || !t.Auth.PasswordFile.empty();
    const std::uint32_t file_line =
        auth && auth->KeyLine("passwordFile") != 0 ? auth->KeyLine("passwordFile") : auth_line;
    if (!appconfig::OnePasswordSource(t)) {
      Add(file_line, "auth gives both password and passwordFile: every run of this job fails "
                     "at this target with " + Quote(appconfig::BothPasswords(t)) +
                     ", and the targets after it get nothing");
    } else if (basic && !t.Auth.PasswordFile.empty()) {
      // Read as a delivery reads it, now; the service reads it again at each one.
      if (auto read = appconfig::ReadPasswordFile(t.Auth.PasswordFile); !read) {
        Add(file_line, read.error().text + ": every run of this job fails at this target "
                                           "until it can be read, and the targets after it get "
                                           "nothing");
      }
    }
    if (basic && has_password && platform::text::AsciiLower(t.Url).starts_with("http:")) {
      Add(auth_line,
          "auth type \"basic\" to a plain http url: the password crosses the network in clear",
          true);
    }
    if (!t.Auth.Type.empty() && !basic) {
      Add(auth_line, "auth type " + Quote(t.Auth.Type) +
                         " is not \"basic\": the service sends no credentials to this target");
    } else if (t.Auth.Type.empty() && (!t.Auth.Username.empty() || has_password)) {
      Add(auth_line, "auth has a username or password but no type \"basic\": the service "
                     "sends no credentials to this target");
    }
  }

  void Url(const std::string& url, std::uint32_t line) {
    const std::string masked = MaskQueryValues(ShownUrl(url));
    const std::string shown = Quote(masked);
    const exporter::UrlVerdict verdict = exporter::JudgeUrl(url);
    switch (verdict.fault) {
      case exporter::UrlFault::kNone:
        return;
      case exporter::UrlFault::kUnparsable:
        Add(line, "export target url " + shown + " does not parse (" + verdict.cause + ")" +
                      std::string(kTargetFails));
        return;
      case exporter::UrlFault::kScheme:
        Add(line, "export target url " + shown + " is not http or https" + std::string(kTargetFails));
        return;
      case exporter::UrlFault::kNoHost:
        Add(line, "export target url " + shown + " has no host" + std::string(kTargetFails));
        return;
      case exporter::UrlFault::kFragment:
        Add(line, "export target url " + shown +
                      " has a fragment: the document's path is appended to it, and a fragment is "
                      "never sent, so every document goes to " +
                      Quote(masked.substr(0, masked.find('#'))));
        return;
      case exporter::UrlFault::kQuery: {
        const std::size_t q = std::min(masked.find('?'), masked.size() - 1);
        Add(line, "export target url " + shown +
                      " has a query: the document's path is appended to it, so every document "
                      "goes to " + Quote(masked.substr(0, q)) + " with the query " +
                      Quote(masked.substr(q + 1) + "/kivo/KivoNOC/statistics/..."));
        return;
      }
      case exporter::UrlFault::kTrailingSlash:
        Add(line,
            "export target url " + shown +
                " ends in \"/\": documents go to a path with \"//kivo/KivoNOC/statistics\" in it",
            true);
        return;
    }
  }

  void Empty(const std::string& value, std::string_view key, const Located& at,
             std::string_view consequence) {
    if (value.empty()) Add(at.LineOf(key), "no " + std::string(key) + ": " + std::string(consequence));
  }

  void LinkJob(const appconfig::Link& link, const Located& at) {
    const Secrets secrets = appconfig::Secrets(link);
    scrub_ = &secrets;
    const auto schedule = Schedule(link.Cron, at.LineOf("cron"));
    Prometheus(link.Prometheus, at.LineOf("prometheus"));
    Empty(link.Query, "query", at, "every run of this job fails at its query");
    Empty(link.Siteuuid, "siteuuid", at,
          "every document of this job goes to \".../kivo/KivoNOC/statistics//links\"");
    Targets(link.ExportTargets, at);
    List("links", link.Linkid, link.Cron, "Worker Links " + appconfig::Render(link), at, schedule);
    scrub_ = &report_.secrets;
  }

  void CallStatJob(const appconfig::CallStat& stat, const Located& at) {
    const Secrets secrets = appconfig::Secrets(stat);
    scrub_ = &secrets;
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
      Empty(node.Siteuuid, "siteuuid", n,
            "this node's documents go to \".../kivo/KivoNOC/statistics//calls\"");
      Empty(node.Numberofactivecalls, "numberofactivecalls", n, kQueryFails);
      Empty(node.Numberofcalls, "numberofcalls", n, kQueryFails);
      Empty(node.Condition, "condition", n, kQueryFails);
    }
    List("callStats", stat.Source, stat.Cron, "Worker CallStats " + appconfig::Render(stat), at,
         schedule);
    scrub_ = &report_.secrets;
  }

  // The job's line of the listing (or, with records, its block), scrubbed
  // of the entry's secrets.
  void List(std::string_view kind, const std::string& name, const std::string& expr,
            const std::string& rendered, const Located& at,
            const std::optional<platform::cron::Schedule>& schedule) {
    if (next_runs_ == 0) return;
    if (!records_) {
      JobRow row{std::string(kind), std::max<std::uint32_t>(at.item_line(), 1), scrub_->Scrub(name),
                 scrub_->Scrub(expr), schedule.has_value(), {}};
      if (schedule) {
        std::optional<std::time_t> t = platform::cron::Next(*schedule, now_);
        for (int i = 0; i < next_runs_ && t; ++i) {
          row.next.push_back(*t);
          t = platform::cron::Next(*schedule, *t);
        }
      }
      rows_.push_back(std::move(row));
      return;
    }
    const std::uint32_t line = at.line();
    std::string out = OneLine(rendered);
    out += "\n  defined at ";
    out += shown_path_;
    out += ':';
    out += std::to_string(std::max<std::uint32_t>(line, 1));
    out += '\n';
    if (!schedule) {
      out += "  never runs\n";
    } else {
      std::optional<std::time_t> t = platform::cron::Next(*schedule, now_);
      for (int i = 0; i < next_runs_ && t; ++i) {
        out += "  next run at " + LocalTime(*t) + "\n";
        t = platform::cron::Next(*schedule, *t);
      }
    }
    report_.jobs += scrub_->Scrub(out);
  }

  std::string path_;
  std::string shown_path_;
  std::chrono::system_clock::time_point now_;
  int next_runs_;
  bool records_;
  std::vector<JobRow> rows_;
  Report report_;
  const Secrets* scrub_ = nullptr;
};

}  // namespace

bool Report::Faulty() const {
  return std::any_of(problems.begin(), problems.end(), [](const Problem& p) { return !p.note; });
}

std::string Report::ProblemLines(std::string_view path) const {
  return check::ProblemLines(path, problems, secrets);
}

std::string ProblemLines(std::string_view path, const std::vector<Problem>& problems,
                         const platform::secret::Secrets& secrets) {
  const std::string shown = secrets.Scrub(path);
  std::string out;
  for (const Problem& p : problems) {
    out += shown;
    out += ':';
    out += std::to_string(p.line);
    out += p.note ? ": note: " : ": ";
    out += p.text;
    out += '\n';
  }
  return out;
}

Report Check(const std::string& path, std::chrono::system_clock::time_point now, int next_runs,
             bool records) {
  return Checker(path, now, std::clamp(next_runs, 0, kMaxNextRuns), records).Run();
}

std::string LocalTime(std::time_t t) {
  return platform::text::FormatLocalTime(t, platform::text::ZeroOffset::kNumeric);
}

}  // namespace check
