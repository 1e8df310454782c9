/*
 * Keeps a bounded, process-wide queue of user and password pairs behind one mutex. Learn appends a
 * pair unless the same one is already held, and Learned returns a copy made under the lock, so
 * callers iterate without holding it.
 */
#include "internal/platform/secret/learned.h"

#include <algorithm>
#include <deque>
#include <mutex>

namespace platform::secret {
namespace {

struct Store {
  std::mutex mu;
  std::deque<std::pair<std::string, std::string>> pairs;  // guarded by mu
};

Store& TheStore() {
  static Store* const store = new Store;  // never destroyed: lines may be written at exit
  return *store;
}

}  // namespace

void Learn(std::string_view user, std::string_view password) {
  if (password.empty()) return;
  Store& store = TheStore();
  std::lock_guard lock(store.mu);
  auto& pairs = store.pairs;
  const bool known = std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) {
    return p.first == user && p.second == password;
  });
  if (known) return;
  // Tested only after the duplicate check, so learning a known pair again at the limit evicts
  // nothing.
  if (pairs.size() == kMaxLearned) pairs.pop_front();
  pairs.emplace_back(std::string(user), std::string(password));
}

std::vector<std::pair<std::string, std::string>> Learned() {
  Store& store = TheStore();
  std::lock_guard lock(store.mu);
  return {store.pairs.begin(), store.pairs.end()};
}

}  // namespace platform::secret
