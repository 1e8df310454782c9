// The man pages and the README agree with the service on the facts an
// operator acts on and that drift when the code changes: the metrics it
// exports and the environment variables it reads. Each is named in both
// documents, and neither names one the service does not have.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/metrics/recorder.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

const std::string kSource = P2K_SOURCE_DIR;

struct Document {
  std::string name;
  std::string text;
};

std::vector<Document> Documents() {
  return {{"README.md", testsupport::ReadFile(kSource + "/README.md")},
          {"man/prom2kivo.8", testsupport::ReadFile(kSource + "/man/prom2kivo.8")}};
}

std::set<std::string> Matches(const std::string& text, const std::regex& re) {
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

// Every family the service can export, each made to show: an entry, a
// query and a delivery, a reload, an election, a wait for a slot.
std::set<std::string> ExportedMetrics() {
  platform::metrics::Recorder recorder("0.0.0", {"links", "callStats"});
  recorder.AddEntry(0, "5e2a61c0b7d94f13", "trunk-a", platform::metrics::EntryState::kScheduled, 60.0);
  recorder.ConfigLoaded(1);
  recorder.ConfigReloaded(false, 2);
  auto* origin = recorder.AddOrigin("http://127.0.0.1:9090");
  recorder.QueryAnswered(origin, 200, 0.01);
  recorder.DeliveryAnswered(origin, 0, 200, 0.01);
  recorder.SetLeader(true);
  recorder.LeaderElectionFailed();
  recorder.SlotWaits("deliveries", 1, 1);
  return Matches(recorder.Exposition(), std::regex("# TYPE ([a-z0-9_]+) "));
}

TEST(Documents, NameEveryMetricTheServiceExportsAndNoOther) {
  const std::set<std::string> exported = ExportedMetrics();
  ASSERT_TRUE(exported.contains("prom2kivo_runs_total"));
  ASSERT_TRUE(exported.contains("process_open_fds"));
  for (const Document& doc : Documents()) {
    SCOPED_TRACE(doc.name);
    for (const std::string& name : exported) {
      EXPECT_NE(doc.text.find(name), std::string::npos) << doc.name << " does not name " << name;
    }
    // A histogram's series are its name and _bucket, _sum, _count.
    for (std::string named : Matches(doc.text, std::regex("\\b(prom2kivo_[a-z][a-z_]*[a-z])"))) {
      for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        if (named.ends_with(suffix) && exported.contains(named.substr(0, named.size() - std::string(suffix).size()))) {
          named.resize(named.size() - std::string(suffix).size());
        }
      }
      EXPECT_TRUE(exported.contains(named)) << doc.name << " names " << named << ", which the service does not export";
    }
  }
}

// The variables the service's code reads, by their names in its sources.
std::set<std::string> VariablesInTheCode() {
  std::set<std::string> out;
  const std::regex re("\"(PROM2KIVO_[A-Z_]+)\"");
  for (const char* dir : {"/cmd", "/internal"}) {
    for (const auto& f : std::filesystem::recursive_directory_iterator(kSource + dir)) {
      const std::string ext = f.path().extension();
      if (ext != ".cpp" && ext != ".h") continue;
      out.merge(Matches(testsupport::ReadFile(f.path()), re));
    }
  }
  return out;
}

TEST(Documents, NameEveryVariableTheServiceReads) {
  const std::set<std::string> read = VariablesInTheCode();
  ASSERT_TRUE(read.contains("PROM2KIVO_METRICS_ADDRESS"));
  const std::string config = testsupport::MakeTempDir() + "/c.yaml";
  testsupport::WriteFile(config, "links: []\n");
  for (const Document& doc : Documents()) {
    SCOPED_TRACE(doc.name);
    const std::set<std::string> named = Matches(doc.text, std::regex("\\b(PROM2KIVO_[A-Z_]*[A-Z])"));
    EXPECT_EQ(named, read);
    // The program reads each one: a value it cannot take stops its start
    // with a line that shows the value.
    for (const std::string& variable : named) {
      SCOPED_TRACE(variable);
      const auto r = testsupport::Run({P2K_BINARY, "-config", config}, 10s, {variable + "=no-such-value"});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_NE(r.err.find("no-such-value"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
