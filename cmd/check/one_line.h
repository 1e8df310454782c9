// Keeps a problem line one line: a value can hold line breaks (a quoted
// YAML scalar), reasons from the cron parser quote the expression as
// written, and a peer's error text may span lines.
#pragma once

#include <string>

namespace check {

// `text` with each line feed written as "\n" and each carriage return as
// "\r". Pure.
std::string OneLine(std::string text);

}  // namespace check
