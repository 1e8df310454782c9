// Passwords the process comes to know while it runs, rather than from its
// configuration: a password read from a file at each delivery. Whoever
// reads one tells it here, so that the scrubbers of every later line keep
// it, and keep the one it replaced: a peer may still echo an old password
// after the file was rotated. Whoever compiles the configuration makes one
// and hands it on from one load to the next.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/secret/secrets.h"

namespace platform::secret {

// The most distinct user and password pairs kept. A password file rotates
// weekly at most, so this is years of rotations; past it the oldest pair is
// dropped, which bounds what a file that changes at every read can cost.
inline constexpr std::size_t kMaxLearned = 1024;

class Learned {
 public:
  // Keeps `password`, sent by basic authorization with `user`. An empty
  // password is not kept; a pair already kept costs one comparison.
  void Learn(std::string_view user, std::string_view password);

  // The pairs kept, oldest first.
  std::vector<std::pair<std::string, std::string>> Pairs() const;

  // The secrets of every pair kept (Secrets::AddBasicAuth of each); null
  // while none is. Made anew only when a pair is added.
  std::shared_ptr<const Secrets> Forms() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::pair<std::string, std::string>> pairs_;  // guarded by mu_
  std::shared_ptr<const Secrets> forms_;                   // guarded by mu_
};

}  // namespace platform::secret
