/*
 * Learn updates the bounded queue of pairs and the secrets built from it under one mutex; Pairs
 * copies the queue, Forms shares the built set.
 */
#include "internal/platform/secret/learned.h"

#include <algorithm>

namespace platform::secret {

void Learned::Learn(std::string_view user, std::string_view password) {
  if (password.empty()) return;
  std::lock_guard lock(mu_);
  // The latest pair is the one a delivery reads again and again.
  const bool known = std::any_of(pairs_.rbegin(), pairs_.rend(), [&](const auto& p) {
    return p.second == password && p.first == user;
  });
  // A known pair keeps its place, so the drop below goes by first learning, not last use.
  if (known) return;
  if (pairs_.size() == kMaxLearned) pairs_.pop_front();
  pairs_.emplace_back(std::string(user), std::string(password));
  // Built afresh, because callers of Forms may still read the old set without the lock; a dropped
  // pair is thereby left out.
  auto forms = std::make_shared<Secrets>();
  for (const auto& [u, p] : pairs_) forms->AddBasicAuth(u, p);
  forms_ = std::move(forms);
}

std::vector<std::pair<std::string, std::string>> Learned::Pairs() const {
  std::lock_guard lock(mu_);
  return {pairs_.begin(), pairs_.end()};
}

std::shared_ptr<const Secrets> Learned::Forms() const {
  std::lock_guard lock(mu_);
  return forms_;
}

}  // namespace platform::secret
