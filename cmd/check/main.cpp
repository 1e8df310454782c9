// prom2kivo-check: loads a configuration file as the service would and says
// what the service will do with it, without running the service.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/check/check.h"
#include "cmd/check/once.h"
#include "cmd/check/options.h"
#include "internal/platform/http/client.h"
#include "internal/platform/io/write_all.h"
#include "internal/platform/version/version.h"

using platform::io::WriteAll;

int main(int argc, char** argv) {
  // libcurl's global set-up is not thread-safe: it runs before any thread.
  platform::http::GlobalInit();

  const std::string_view program = argc > 0 ? argv[0] : "prom2kivo-check";
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const check::Parsed parsed = check::ParseOptions(args);
  switch (parsed.kind) {
    case check::Parsed::Kind::kHelp:
      WriteAll(STDOUT_FILENO, check::Usage(program));
      return 0;
    case check::Parsed::Kind::kVersion:
      WriteAll(STDOUT_FILENO, "prom2kivo-check " + std::string(platform::Version()) + "\n");
      return 0;
    case check::Parsed::Kind::kError:
      WriteAll(STDERR_FILENO, parsed.error + "\n" + check::Usage(program));
      return 2;
    case check::Parsed::Kind::kRun:
      break;
  }
  const check::Options& options = parsed.options;

  const check::Report report =
      check::Check(options.config, std::chrono::system_clock::now(), options.next, options.records);
  WriteAll(STDERR_FILENO, report.ProblemLines(options.config));
  WriteAll(STDOUT_FILENO, report.jobs);
  int status = report.Faulty() ? 1 : 0;
  if (options.once && report.config) {
    // After the documents: one line per entry whose run failed.
    const std::vector<check::Problem> failed =
        check::RunOnce(*report.config, report.link_lines, report.call_stat_lines);
    WriteAll(STDERR_FILENO, check::ProblemLines(options.config, failed, report.secrets));
    if (!failed.empty()) status = 1;
  }
  return status;
}
