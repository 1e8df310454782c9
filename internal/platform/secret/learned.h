// Passwords the process comes to know while it runs, rather than from its
// configuration: a password read from a file at each delivery. Whoever
// reads one tells it here, so that the scrubber of every later line
// (Secrets::AddLearned) keeps it, and keeps the one it replaced: a peer may
// still echo an old password after the file was rotated.
//
// Process-wide; every function is thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::secret {

// The most distinct user and password pairs kept. A password file rotates
// weekly at most, so this is years of rotations; past it the oldest pair is
// dropped, which bounds what a file that changes at every read can cost.
inline constexpr std::size_t kMaxLearned = 1024;

// Keeps `password`, sent by basic authorization with `user`. An empty
// password is not kept.
void Learn(std::string_view user, std::string_view password);

// The pairs kept, oldest first.
std::vector<std::pair<std::string, std::string>> Learned();

}  // namespace platform::secret
