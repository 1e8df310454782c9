// The checker's dry run: every job of the configuration run once for real
// against its Prometheus, with each document printed (method, full URL with
// the password masked, then the exact JSON text) instead of being sent.
#pragma once

#include <cstdint>
#include <vector>

#include "cmd/check/check.h"
#include "internal/appconfig/config.h"

namespace check {

// Runs every job of `config` once, in file order, links first: each query
// goes to its Prometheus; each document is printed on standard output as
// "<METHOD> <full URL, password shown as ***>" and then its exact JSON text
// on a line of its own, and nothing is sent to any export target. Returns
// one problem per entry whose run failed or faulted, at its line from
// `link_lines` or `call_stat_lines` (by list position; 1 where missing),
// naming the cause as the run-failure line gives it, scrubbed of the
// entry's secrets; none when every run succeeded.
std::vector<Problem> RunOnce(const appconfig::AppConfig& config,
                             const std::vector<std::uint32_t>& link_lines,
                             const std::vector<std::uint32_t>& call_stat_lines);

}  // namespace check
