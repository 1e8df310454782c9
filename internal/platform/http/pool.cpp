/*
 * Gives each pool the id under which a loop finds its Multi.
 */
#include "internal/platform/http/pool.h"

#include <atomic>

namespace platform::http {
namespace {

// Atomic, so pools constructed concurrently get distinct ids.
std::atomic<std::uint64_t> next_pool_id{1};

}  // namespace

Pool::Pool(PoolSettings settings)
    : settings_(settings), id_(next_pool_id++), idle_age_(settings.max_idle_age.count()) {}

}  // namespace platform::http
