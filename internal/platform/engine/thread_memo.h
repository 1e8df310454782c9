// A bounded memo of the calling thread: the successful results of a pure,
// costly function of a string key (parsing an address, say), kept so that
// the runs of a loop that ask for the same key again and again make it once.
// Emptied when it reaches `kMaxKept` keys; failures are never kept. Each
// thread has its own, so it needs no lock.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/platform/error/result.h"

namespace platform::engine {

// One memo per (Tag, T): Tag tells apart memos of the same result type.
// Looked up by the caller's view of the key: a hit copies no key.
struct MemoKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept {
    return std::hash<std::string_view>{}(key);
  }
};

template <class Tag, class T, class Make>
Result<T> Memoized(std::string_view key, Make make) {
  constexpr std::size_t kMaxKept = 1024;
  thread_local std::unordered_map<std::string, T, MemoKeyHash, std::equal_to<>> kept;
  if (auto it = kept.find(key); it != kept.end()) return it->second;
  Result<T> made = make(key);
  if (!made) return made;
  try {
    if (kept.size() >= kMaxKept) kept.clear();
    kept.emplace(std::string(key), *made);
  } catch (...) {
    // Out of memory: the next call makes it again.
  }
  return made;
}

}  // namespace platform::engine
