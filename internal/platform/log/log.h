// The process-wide structured logger: one compact JSON object per line on
// standard error with exactly "level", "msg", "time" in that order, and the
// plain logger for the lines that bypass it. All functions are thread-safe:
// each line is formatted outside the lock and written whole, with one write,
// under it.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace platform::log {

// Severity, most severe first; a line is written when its level is at most
// the threshold.
enum class Level { kFatal = 0, kError, kWarning, kInfo, kDebug };

// Start-up step 1, choosing JSON lines. The logger writes JSON lines from
// the start and has no other format, so this does nothing; it stays so that
// main reads as the start-up sequence.
void UseJsonFormat();

// The threshold starts at info.
void SetThreshold(Level level);
Level Threshold();
bool Enabled(Level level);

// Writes one structured line when `level` passes the threshold; a dropped
// line is not formatted.
void Write(Level level, std::string_view msg);
inline void Error(std::string_view msg) { Write(Level::kError, msg); }
inline void Warning(std::string_view msg) { Write(Level::kWarning, msg); }
inline void Info(std::string_view msg) { Write(Level::kInfo, msg); }
inline void Debug(std::string_view msg) { Write(Level::kDebug, msg); }
// Writes the line at level fatal (never dropped), then exits with status 1.
[[noreturn]] void Fatal(std::string_view msg);

// Plain lines: "YYYY/MM/DD hh:mm:ss msg" in local time plus a newline unless
// `msg` already ends in one. They ignore the threshold.
void Plain(std::string_view msg);
// Writes the plain line, then exits with status 1.
[[noreturn]] void PlainFatal(std::string_view msg);

// Writes `bytes` to standard output with one write (a line of the service's
// standard output, such as a rejected document).
void Stdout(std::string_view bytes);

// Pure formatters behind the writers, for tests and benchmarks.
std::string FormatJsonLine(Level level, std::string_view msg, std::time_t at);
std::string FormatPlainLine(std::string_view msg, std::time_t at);
std::string_view LevelName(Level level);

// Redirects the writers (not Stdout) to `fd`; tests only. Returns the old fd.
int SetOutputForTesting(int fd);

}  // namespace platform::log
