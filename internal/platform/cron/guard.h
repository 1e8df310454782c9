// The guard around every run of a scheduled job.
#pragma once

#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace platform::cron {

// Calls `job`. An exception that escapes it (the system's AbnormalEnd or any
// other) ends only this call: the scheduler fault line is written as one
// plain log line, "cron: panic running job: <description>", a newline and a
// trace of the call stack (where an AbnormalEnd was raised; for anything
// else, this thread's), and the call returns normally.
// Thread-safe.
void RunGuarded(const std::function<void()>& job) noexcept;

// Writes the scheduler fault line for `fault`, an exception that escaped a
// run: an AbnormalEnd with the trace of where it was raised, anything else
// with the trace of the calling thread. Thread-safe; never throws.
void ReportFault(std::exception_ptr fault) noexcept;

// The fault line's message for `description`, with the trace of the calling
// thread's stack (at most 64 KiB of it).
std::string FaultMessage(std::string_view description);
// The same with the trace of the given return addresses.
std::string FaultMessage(std::string_view description, std::span<void* const> frames);

}  // namespace platform::cron
