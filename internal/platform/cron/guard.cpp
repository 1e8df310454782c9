/*
 * Stops an exception from a scheduled job at the job's own call and logs it with a stack trace.
 * RunGuarded catches whatever the job throws and passes it to ReportFault, which picks a
 * description and the frames to show. FaultMessage joins the two into one text.
 */
#include "internal/platform/cron/guard.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>

#include "internal/platform/error/abnormal_end.h"

#include "internal/platform/log/log.h"

namespace platform::cron {
namespace {

constexpr size_t kMaxTrace = 64 * 1024;
constexpr int kMaxFrames = 128;

std::string StackTrace(std::span<void* const> frames) {
  const int n = static_cast<int>(frames.size());
  // The result is one allocated block holding the array and its strings, so a single free at the
  // end releases everything.
  char** symbols = backtrace_symbols(frames.data(), n);
  if (symbols == nullptr) return "(no stack trace)";
  std::string trace;
  for (int i = 0; i < n; ++i) {
    const std::string_view line = symbols[i];
    // Cut at a frame boundary rather than mid-line.
    if (trace.size() + line.size() + 1 > kMaxTrace) break;
    trace += line;
    trace.push_back('\n');
  }
  std::free(symbols);
  return trace;
}

}  // namespace

std::string FaultMessage(std::string_view description, std::span<void* const> frames) {
  std::string msg = "cron: panic running job: ";
  msg += description;
  msg.push_back('\n');
  msg += StackTrace(frames);
  return msg;
}

std::string FaultMessage(std::string_view description) {
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  return FaultMessage(description, std::span<void* const>(frames, static_cast<size_t>(n)));
}

void RunGuarded(const std::function<void()>& job) noexcept {
  try {
    job();
  } catch (...) {
    ReportFault(std::current_exception());
  }
}

void ReportFault(std::exception_ptr fault) noexcept {
  // The handlers themselves allocate; should that fail too, there is nothing
  // left to report with, and the run ends quietly rather than the process.
  try {
    try {
      // Rethrowing is how the stored exception's type is found, so `fault` must not be null.
      // AbnormalEnd comes first because it brings the frames of its origin; for other exceptions
      // the stack down to the catch is already unwound, and the trace shows this handler's
      // callers.
      std::rethrow_exception(fault);
    } catch (const AbnormalEnd& e) {
      log::Plain(FaultMessage(e.what(), e.frames()));
    } catch (const std::exception& e) {
      log::Plain(FaultMessage(e.what()));
    } catch (...) {
      log::Plain(FaultMessage("unknown exception"));
    }
  } catch (...) {
  }
}

}  // namespace platform::cron
