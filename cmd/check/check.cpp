/*
 * Turns a configuration file into a report: problems tied to line numbers, and a listing of the
 * jobs with their next runs. Check builds a Checker, whose Run inspects the file, compiles it into
 * the plan, gathers every secret, walks the jobs and ends in Finish, which sorts the problems and
 * drops repeats. Every message passes through Add, which scrubs it with whatever scrub_ points to:
 * one entry's scrubber while its job is checked, the scrubber of all secrets otherwise. Secrets
 * therefore have to be collected before the first message is made. A Checker serves one Run, since
 * the report is moved out at the end.
 */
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
#include "internal/exporter/target.h"
#include "internal/plan/plan.h"
#include "internal/platform/cron/next.h"
#include "internal/platform/cron/verdict.h"
#include "internal/platform/http/url.h"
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
// Begins with its own colon, so it is appended straight after the description of a fault.
constexpr std::string_view kTargetFails =
    ": every run of this job fails at this target, and the targets after it "
    "get nothing";

std::string Quote(std::string_view s) { return platform::text::Quote(s); }

// Runs of whitespace count as one separator, so " 0  5 " gives "0" and "5". The views point into
// expr, which has to outlive them. The cast to unsigned char is needed because isspace is
// undefined for negative char values.
std::vector<std::string_view> SplitFields(std::string_view expr) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (i < expr.size()) {
    while (i < expr.size() && space(expr[i])) ++i;
    const std::size_t start = i;
    while (i < expr.size() && !space(expr[i])) ++i;
    // After trailing spaces, start is already the end of expr; without this test an empty last
    // field would be added and the field count would be wrong.
    if (i > start) fields.push_back(expr.substr(start, i - start));
  }
  return fields;
}

// An anchors-only finding is the one kind of finding shown as a note, so it alone leaves
// Report::Faulty false.
bool IsNote(appconfig::Finding::Kind kind) { return kind == appconfig::Finding::Kind::kAnchorsOnly; }

class Checker {
 public:
  Checker(std::string path, std::chrono::system_clock::time_point now, int next_runs, bool records)
      : path_(std::move(path)), now_(now), next_runs_(next_runs), records_(records) {}

  // The order of the first steps matters: the plan names the password files, their contents feed
  // the secrets, and the secrets build the scrubber that Add needs. An Add before scrub_ is set
  // would go through a null pointer.
  Report Run() {
    appconfig::Inspection in = appconfig::Inspect(path_);
    // The checker judges nothing itself that the service judges: it reads
    // the plan the service would run.
    plan_ = plan::Compile(in.config, now_);
    ReadPasswordFiles();
    // Has to follow ReadPasswordFiles, because AllSecrets takes the forms learned from those files
    // as they are at this moment.
    report_.secrets = AllSecrets();
    // The obsolete list is refused, but its lines are still scrubbed.
    for (const appconfig::QueryDepricated& q : in.config.QueriesDepricated) {
      report_.secrets.Add(plan::SecretsOf(appconfig::records::kQueryDepricated.type, &q));
    }
    // So are the election endpoints' credentials.
    if (in.config.LeaderElection) {
      report_.secrets.Add(
          plan::SecretsOf(appconfig::records::kLeaderElection.type, &*in.config.LeaderElection));
    }
    // Scrubbed only now, when the obsolete list and the election endpoints have added their
    // secrets too.
    shown_path_ = report_.secrets.Scrub(path_);
    all_.emplace(report_.secrets, nullptr);
    scrub_ = &*all_;
    bool directory = false;
    for (const appconfig::Finding& f : in.findings) {
      directory |= f.kind == appconfig::Finding::Kind::kDirectory;
      // Only a finding that refuses the file gets the sentence on what a start and a reload do;
      // the others are shown as they are.
      Add(f.line, f.Refuses() ? f.text + std::string(kExits) : f.text, IsNote(f.kind));
    }
    // After a failure the findings are the whole report: no job is checked and report_.config
    // keeps its default value. A directory finding also skips the jobs, but the configuration is
    // still handed over.
    if (in.failure) return Finish();
    if (directory) {
      report_.config = std::move(in.config);
      return Finish();
    }

    const Located& root = in.located;
    if (plan_.links.empty() && plan_.call_stats.empty()) {
      // KeyLine gives 0 for a key that is not in the file. The line falls back from "links" to
      // "callStats", and Add raises a remaining 0 to 1.
      std::uint32_t line = root.KeyLine("links");
      if (line == 0) line = root.KeyLine("callStats");
      Add(line, "no jobs: \"links\" and \"callStats\" are both empty, so the "
                "service starts and runs nothing");
    }
    // The entry, its verdict and its place in the file are matched by index alone, so plan_.links,
    // plan_.link_verdicts and the "links" list have to keep the same order. One line is pushed per
    // entry, which keeps link_lines parallel to them as well.
    for (std::size_t i = 0; i < plan_.links.size(); ++i) {
      LinkJob(*plan_.links[i], *plan_.link_verdicts[i], Entry(root.Item("links", i)));
      report_.link_lines.push_back(ItemLine(root, "links", i));
    }
    for (std::size_t i = 0; i < plan_.call_stats.size(); ++i) {
      CallStatJob(*plan_.call_stats[i], *plan_.call_stat_verdicts[i],
                  Entry(root.Item("callStats", i)));
      report_.call_stat_lines.push_back(ItemLine(root, "callStats", i));
    }
    // Both lists are searched for copies first, because SharedDestinations takes the resulting
    // indices. By now scrub_ is back on all_, as these messages concern more than one entry.
    const auto link_copies = Twice("links", plan_.links, root);
    const auto stat_copies = Twice("callStats", plan_.call_stats, root);
    for (Problem& p : SharedDestinations(plan_, root, link_copies, stat_copies)) {
      Add(p.line, std::move(p.text));
    }
    // Moved out last. root refers to in.located, not to in.config, so it is not touched by the
    // move.
    report_.config = std::move(in.config);
    return Finish();
  }

 private:
  // Maps a missing location to one static empty Located, so callers can chain lookups without
  // testing for null. The reference stays valid either way: it is the static object or the node
  // passed in.
  static const Located& Entry(const Located* located) {
    static const Located kNowhere;
    return located ? *located : kNowhere;
  }

  static std::uint32_t ItemLine(const Located& root, std::string_view key, std::size_t i) {
    return std::max<std::uint32_t>(Entry(root.Item(key, i)).item_line(), 1);
  }

  // The text is brought to one line first and scrubbed afterwards, by the scrubber current at the
  // time of the call. Lines below 1 become 1, so a problem without a known place still gets a
  // valid line number. Unless note is set, the problem makes the report faulty.
  void Add(std::uint32_t line, std::string text, bool note = false) {
    report_.problems.push_back(
        Problem{std::max<std::uint32_t>(line, 1), scrub_->Scrub(OneLine(std::move(text))), note});
  }

  // Rows exist only in the plain listing; with records, List has already written its blocks to
  // report_.jobs and rows_ is empty. Nothing may use report_ after this, as it is moved to the
  // caller.
  Report Finish() {
    report_.jobs += FormatJobs(rows_);
    auto& problems = report_.problems;
    // The stable sort keeps problems of one line in the order they were found, so the first of
    // several equal ones is the one that stays.
    std::stable_sort(problems.begin(), problems.end(),
                     [](const Problem& a, const Problem& b) { return a.line < b.line; });
    // A value shared through an alias is checked once per use; say it once.
    std::vector<Problem> unique;
    std::unordered_set<std::string> seen;  // the texts of the current line
    for (Problem& p : problems) {
      if (!unique.empty() && unique.back().line != p.line) seen.clear();
      // The prefix keeps a note and a fault with the same text apart, so neither hides the other.
      if (seen.insert((p.note ? "n" : "e") + p.text).second) unique.push_back(std::move(p));
    }
    problems = std::move(unique);
    return std::move(report_);
  }

  // Names every entry of `entries` that repeats an earlier one: the same
  // identity and the same record, as a reload matches them (an entry that
  // differs in a password alone shares the identity, not the record). Each
  // becomes a job of its own, so every document goes out once per copy.
  // Returns the indices of the copies.
  template <class Compiled>
  std::unordered_set<std::size_t> Twice(std::string_view key,
                                        const std::vector<std::shared_ptr<const Compiled>>& entries,
                                        const Located& root) {
    std::unordered_set<std::size_t> copies;
    // The earlier entries of each hash, with their lines.
    std::unordered_map<std::uint64_t, std::vector<std::pair<const Compiled*, std::uint32_t>>> seen;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Compiled& entry = *entries[i];
      const std::uint32_t line = std::max<std::uint32_t>(Entry(root.Item(key, i)).item_line(), 1);
      // The hash only narrows the search; the comparison of whole records below decides. Two
      // different records with the same hash are both kept in the bucket.
      auto& earlier = seen[entry.identity.hash];
      const auto same = std::find_if(earlier.begin(), earlier.end(), [&](const auto& e) {
        return e.first->record == entry.record;
      });
      if (same == earlier.end()) {
        earlier.emplace_back(&entry, line);
        continue;
      }
      copies.insert(i);
      Add(line, std::string(key) + " entry is the same as the one at line " +
                    std::to_string(same->second) +
                    ": the service runs both, and sends every document twice");
    }
    return copies;
  }

  // Reads every password file of the plan as a delivery would, so that what
  // each holds joins the scrubbers before any line is made.
  void ReadPasswordFiles() {
    const auto read = [&](const std::vector<exporter::Target>& targets) {
      for (const exporter::Target& t : targets) {
        // Targets that give both a password and a file are left out here, so password_files_ may
        // be asked only for targets whose source is kFile.
        if (t.password != exporter::PasswordSource::kFile) continue;
        const std::string& path = t.written->Auth.PasswordFile;
        // Each path is read once, however many targets name it, so all messages about a file rest
        // on the same reading.
        if (password_files_.contains(path)) continue;
        auto password = appconfig::ReadPasswordFile(path);
        if (password) plan_.learned->Learn(t.written->Auth.Username, *password);
        // Failures are stored too: Target needs the error text, and its at() would throw for a
        // path without an entry. Learn comes before this line because the password is moved away
        // here.
        password_files_.emplace(path, std::move(password));
      }
    };
    for (const auto& link : plan_.links) read(link->targets());
    for (const auto& stat : plan_.call_stats) read(stat->targets());
  }

  // Every secret of the plan's scrubbers, for the lines that belong to no
  // one entry.
  Secrets AllSecrets() const {
    Secrets all;
    all.AddProxyEnvironment();
    const auto add = [&](const plan::Scrubber& scrubber) { all.Add(scrubber.known()); };
    for (const auto& link : plan_.links) add(link->scrubber());
    for (const auto& stat : plan_.call_stats) add(stat->scrubber());
    if (auto learned = plan_.learned->Forms()) all.Add(*learned);
    return all;
  }

  // Checks the schedule; returns it when the job will run at all.
  std::optional<platform::cron::Schedule> Schedule(const std::string& expr,
                                                   const platform::cron::Verdict& verdict,
                                                   std::uint32_t line) {
    // The service's own verdict on the expression, as it registers the job.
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
    // Catches expressions written for a crontab without seconds. "0 5 * * 1", meant as 05:00 on
    // Mondays, is read here as second 0, minute 5, every hour and day, in month 1. It is a note,
    // since the expression is valid.
    const std::vector<std::string_view> fields = SplitFields(expr);
    if (fields.size() == 5) {
      Add(line,
          "cron expression " + Quote(expr) + " has 5 fields: the first, " + Quote(fields[0]) +
              ", is the seconds (then minutes, hours, day of month, month; day of week is \"*\")",
          true);
    }
    return verdict.schedule;
  }

  // Stops at the first fault, so an address gives at most one problem. The client's own error is
  // reported separately, for addresses that parse as a URL but still give no client.
  void Prometheus(const std::string& address,
                  const platform::Result<platform::prometheus::Client>& client, std::uint32_t line) {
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
    if (!client) {
      Add(line, "prometheus address " + shown + " does not parse (" + client.error().text + ")" +
                    std::string(kFails));
      return;
    }
    if (url->scheme != "http" && url->scheme != "https") {
      Add(line, "prometheus address " + shown + " is not http or https" + std::string(kFails));
    }
  }

  void Targets(const std::vector<exporter::Target>& targets, const Located& entry) {
    if (targets.empty()) {
      Add(entry.LineOf("exportTargets"),
          "no export targets: every run of this job queries Prometheus and sends nothing");
      return;
    }
    // Every target is checked on its own, although a failing one would stop a run before the later
    // ones; that way all faults show up in one check.
    for (std::size_t i = 0; i < targets.size(); ++i) {
      Target(targets[i], Entry(entry.Item("exportTargets", i)));
    }
  }

  // judged carries the exporter's verdicts, t the values as written, and at their lines. The
  // checks don't exclude each other, so one target can give several problems.
  void Target(const exporter::Target& judged, const Located& at) {
    const appconfig::ExportTarget& t = *judged.written;
    if (!judged.supported_type) {
      Add(at.LineOf("type"),
          (t.Type.empty() ? std::string("export target has no type")
                          : "export target type " + Quote(t.Type) + " is not \"http\"") +
              ": every run of this job fails at this target with " +
              Quote(exporter::kUnsupportedType) + ", and the targets after it get nothing");
    }
    if (!judged.supported_name) {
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
    if (const auto& limit = judged.time_limit; !limit) {
      Add(at.LineOf("timeout"), "export target timeout " + Quote(t.Timeout) +
                                    " cannot serve: every run of this job fails at this target "
                                    "with " + Quote(limit.error().text) +
                                    ", and the targets after it get nothing");
    }
    // Of the three cases only an unusable method makes the run fail. With an empty or non-standard
    // one the document is still sent, and the message says how.
    if (t.Method.empty()) {
      Add(at.LineOf("method"), "export target has no method: the service sends every document "
                               "to it as a GET with a body");
    } else if (!exporter::UsableMethod(t.Method)) {
      Add(at.LineOf("method"),
          "export target method " + Quote(t.Method) + " is not an HTTP method" + std::string(kTargetFails));
    } else if (!exporter::StandardMethod(t.Method)) {
      Add(at.LineOf("method"), "export target method " + Quote(t.Method) +
                                   " is not a standard HTTP method: the service sends it as " +
                                   Quote(judged.method) + ", which the interface is unlikely "
                                   "to accept");
    }
    const Located* auth = at.Record("auth");
    // Points at the type key inside auth if there is one, otherwise at auth in the target.
    // file_line below adds one step before that: passwordFile, then type, then auth.
    const std::uint32_t auth_line =
        auth && auth->KeyLine("type") != 0 ? auth->KeyLine("type") : at.LineOf("auth");
    const bool basic = judged.basic;
    const bool has_password = !t.Auth.Password.empty() || !t.Auth.PasswordFile.empty();
    const std::uint32_t file_line =
        auth && auth->KeyLine("passwordFile") != 0 ? auth->KeyLine("passwordFile") : auth_line;
    if (judged.password == exporter::PasswordSource::kBoth) {
      Add(file_line, "auth gives both password and passwordFile: every run of this job fails "
                     "at this target with " + Quote(appconfig::BothPasswords(t)) +
                     ", and the targets after it get nothing");
    } else if (basic && judged.password == exporter::PasswordSource::kFile) {
      // Read as a delivery reads it, now; the service reads it again at each one.
      const auto& read = password_files_.at(t.Auth.PasswordFile);
      if (!read) {
        Add(file_line, read.error().text + ": every run of this job fails at this target "
                                           "until it can be read, and the targets after it get "
                                           "nothing");
      }
    }
    ShortPassword(judged, auth != nullptr && auth->KeyLine("password") != 0
                              ? auth->KeyLine("password")
                              : file_line);
    if (basic && has_password && platform::text::AsciiLower(t.Url).starts_with("http:")) {
      Add(auth_line,
          "auth type \"basic\" to a plain http url: the password crosses the network in clear",
          true);
    }
    // Two ways to end up without credentials: a type other than basic, or no type although a
    // username or password is given. A target with no auth at all matches neither and is not
    // reported.
    if (!t.Auth.Type.empty() && !basic) {
      Add(auth_line, "auth type " + Quote(t.Auth.Type) +
                         " is not \"basic\": the service sends no credentials to this target");
    } else if (t.Auth.Type.empty() && (!t.Auth.Username.empty() || has_password)) {
      Add(auth_line, "auth has a username or password but no type \"basic\": the service "
                     "sends no credentials to this target");
    }
  }

  // A password of one to three bytes that basic authorization sends: easy
  // to guess, and the scrubber keeps it only where it stands as a password
  // (platform/secret/secrets.h).
  void ShortPassword(const exporter::Target& judged, std::uint32_t line) {
    if (!judged.basic) return;
    const appconfig::Auth& auth = judged.written->Auth;
    // Stays 0 when there is no password, when both sources are given and when the file could not
    // be read; the early return below then says nothing, as Target reports the last two.
    std::size_t length = 0;
    if (judged.password == exporter::PasswordSource::kWritten) {
      length = auth.Password.size();
    } else if (judged.password == exporter::PasswordSource::kFile) {
      const auto& read = password_files_.at(auth.PasswordFile);
      if (read) length = read->size();
    }
    if (length == 0 || length >= platform::secret::kShortPassword) return;
    std::string text = "auth password is ";
    text += std::to_string(length);
    text += length == 1 ? " byte" : " bytes";
    text += " long: it is easy to guess, and the service's lines mask it only where it stands "
            "as a password";
    Add(line, std::move(text), true);
  }

  // The raw url is used only for the verdict; the messages are built from the masked form.
  // JudgeUrl gives one fault, so a url yields at most one problem.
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

  void LinkJob(const plan::Link& compiled, const platform::cron::Verdict& verdict,
               const Located& at) {
    const appconfig::Link& link = compiled.record;
    // Points into an entry owned by plan_, so plan_ must not change while a job is checked. List
    // needs this scrubber too, which is why it is set back to all_ only after List.
    scrub_ = &compiled.scrubber();
    const auto schedule = Schedule(link.Cron, verdict, at.LineOf("cron"));
    Prometheus(link.Prometheus, compiled.prometheus(), at.LineOf("prometheus"));
    Empty(link.Query, "query", at, "every run of this job fails at its query");
    Empty(link.Siteuuid, "siteuuid", at,
          "every document of this job goes to \".../kivo/KivoNOC/statistics//links\"");
    Targets(compiled.targets(), at);
    List("links", link.Linkid, link.Cron, "Worker Links " + appconfig::Render(link), at, schedule);
    scrub_ = &*all_;
  }

  void CallStatJob(const plan::CallStat& compiled, const platform::cron::Verdict& verdict,
                   const Located& at) {
    const appconfig::CallStat& stat = compiled.record;
    scrub_ = &compiled.scrubber();
    const auto schedule = Schedule(stat.Cron, verdict, at.LineOf("cron"));
    Prometheus(stat.Prometheus, compiled.prometheus(), at.LineOf("prometheus"));
    Targets(compiled.targets(), at);
    if (stat.Nodes.empty()) {
      Add(at.LineOf("nodes"), "no nodes: every run of this job queries nothing and sends nothing");
    }
    // Each node is checked against its own place in the file. Any of the three empty queries ends
    // the run at that node, while an empty siteuuid only changes the path of its documents.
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
    scrub_ = &*all_;
  }

  // The job's line of the listing (or, with records, its block), scrubbed
  // of the entry's secrets.
  void List(std::string_view kind, const std::string& name, const std::string& expr,
            const std::string& rendered, const Located& at,
            const std::optional<platform::cron::Schedule>& schedule) {
    // Zero runs turns the listing off entirely, in both forms; the problems are not affected.
    if (next_runs_ == 0) return;
    if (!records_) {
      JobRow row{std::string(kind), std::max<std::uint32_t>(at.item_line(), 1), scrub_->Scrub(name),
                 scrub_->Scrub(expr), schedule.has_value(), {}};
      if (schedule) {
        std::optional<std::time_t> t = platform::cron::Next(*schedule, now_);
        // Each run found is the starting point for the next search. From 10:02, a job due every
        // five minutes with three runs asked for gives 10:05, 10:10 and 10:15. The loop ends early
        // when Next finds nothing more.
        for (int i = 0; i < next_runs_ && t; ++i) {
          row.next.push_back(*t);
          t = platform::cron::Next(*schedule, *t);
        }
      }
      rows_.push_back(std::move(row));
      return;
    }
    const std::uint32_t line = at.line();
    // Only the rendered record is brought to one line, as the block around it needs its own line
    // breaks.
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
    // The finished block is scrubbed as a whole with the entry's secrets. The path in it was
    // already scrubbed with all of them, so it needs no second scrubber here.
    report_.jobs += scrub_->Scrub(out);
  }

  std::string path_;
  std::string shown_path_;
  std::chrono::system_clock::time_point now_;
  int next_runs_;
  bool records_;
  // Filled only without records; Finish formats all rows together.
  std::vector<JobRow> rows_;
  Report report_;
  plan::Plan plan_;
  // What each password file of the plan gave, by path.
  std::unordered_map<std::string, platform::Result<std::string>> password_files_;
  // Lines that belong to no one entry are scrubbed of every secret.
  std::optional<plan::Scrubber> all_;
  // The scrubber of the line being made: its entry's, or all_.
  const plan::Scrubber* scrub_ = nullptr;
};

}  // namespace

bool Report::Faulty() const {
  return std::any_of(problems.begin(), problems.end(), [](const Problem& p) { return !p.note; });
}

std::string Report::ProblemLines(std::string_view path) const {
  // The qualifier is needed: inside the member, the plain name would find the member itself and
  // not the free function.
  return check::ProblemLines(path, problems, secrets);
}

// Gives lines such as "path:12: note: text", without "note: " for faults. Only the path is
// scrubbed here, so the problem texts have to arrive scrubbed, as Add leaves them.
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
  // A negative count becomes 0, which means no listing. The same `now` serves the compilation and
  // the next runs, so both judge the schedules from one moment.
  return Checker(path, now, std::clamp(next_runs, 0, kMaxNextRuns), records).Run();
}

std::string LocalTime(std::time_t t) {
  return platform::text::FormatLocalTime(t, platform::text::ZeroOffset::kNumeric);
}

}  // namespace check
