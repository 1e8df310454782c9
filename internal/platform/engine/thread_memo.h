// A bounded memo of the calling thread: the successful results of a pure,
// costly function of a string key (parsing an address, say), kept so that
// the runs of a loop that ask for the same key again and again make it once.
// Emptied when it reaches `kMaxKept` keys; failures are never kept. Each
// thread has its own, so it needs no lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/platform/error/result.h"

namespace platform::engine {

// One memo per (Tag, T): Tag tells apart memos of the same result type.
template <class Tag, class T, class Make>
Result<T> Memoized(std::string_view key, Make make) {
  constexpr std::size_t kMaxKept = 1024;
  thread_local std::unordered_map<std::string, T> kept;
  const std::string owned(key);
  if (auto it = kept.find(owned); it != kept.end()) return it->second;
  Result<T> made = make(key);
  if (!made) return made;
  try {
    if (kept.size() >= kMaxKept) kept.clear();
    kept.emplace(owned, *made);
  } catch (...) {
    // Out of memory: the next call makes it again.
  }
  return made;
}

}  // namespace platform::engine
