// The last guard against credentials in the log: the secrets a run knows of,
// and a scrubber that replaces whatever is left of them in a line after the
// masks have done their part (the masks stay: "********" in the rendering of
// a job, "***" in the HTTP layer's errors).
//
// What counts as a secret:
//   - a password: a configured auth password, the password in a URL's user
//     information, the password in a proxy variable, a password read from a
//     file. Kept wherever it shows once it is kShortPassword bytes or
//     longer. A shorter one is a piece of ordinary words ("x" is in
//     "ExportTargets"): taken out of every word it would garble the line and
//     show the reader which letters the password is, so it is kept only
//     where it stands as a password, between the ":" and the "@" of a URL's
//     user information (the auth field renders as a mask of its own, and the
//     Authorization header's token is kept whatever the password's length);
//   - a guess: a URL's user name when it has no password (a token written
//     there) and the value of a query field whose name speaks of a key, token,
//     secret, password, signature, session or auth. Kept only from
//     kMinGuessedLength bytes on, since shorter values are unlikely to be keys
//     and would tear ordinary words apart.
// Each secret is kept with the forms under which it may show: as written,
// percent-decoded, and as the HTTP layer's %q quoting writes it; a query
// value also form-decoded and form-encoded. Basic authorization adds the
// Base64 of "user:password", whether the pair comes from an auth setting or
// from a URL's user information (as written and percent-decoded; a user name
// alone, kept as a guess, gives the token of "user:"). A secret made only of asterisks is not kept: it
// cannot be told apart from the masks.
//
// A Secrets value is plain data; const use from several threads is safe.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::secret {

// What each occurrence (or run of overlapping occurrences) becomes.
inline constexpr std::string_view kScrubbed = "***";

// Guessed secrets shorter than this are not kept.
inline constexpr std::size_t kMinGuessedLength = 6;

// Passwords shorter than this are kept only where they stand as a password
// (see above): one to three bytes are in too many words to be taken out of
// all of them.
inline constexpr std::size_t kShortPassword = 4;

// A secret that counts only between `before` and `after`; only the secret
// itself is replaced.
struct InContext {
  std::string before, secret, after;
  bool operator==(const InContext&) const = default;
};

class Secrets {
 public:
  // A password, kept in all its forms: anywhere, or where it stands as a
  // password when it is shorter than kShortPassword.
  void AddPassword(std::string_view password);
  // A probable secret, kept when at least kMinGuessedLength bytes long.
  void AddGuessed(std::string_view text);
  // The secrets in a URL, read the way libcurl reads it and loosely
  // (text::ReadLoosely) so that a malformed URL gives up its password as
  // well: the password of the user information under both readings; when
  // the loose reading finds a password that the strict one takes for a host
  // and port ("http://u:1#x@h" is host u, port 1), that "u:1" and "1" too; a user
  // name without a password and the values of key-like query fields, as
  // guesses; and the Base64 tokens that basic authorization sends for the
  // user information, as written and percent-decoded.
  void AddUrl(std::string_view url);
  // The Base64 token that basic authorization sends for user and password
  // (nothing when the password is empty), plus the password itself.
  void AddBasicAuth(std::string_view user, std::string_view password);
  // AddUrl for each proxy variable that is set (ProxyVariableValues).
  void AddProxyEnvironment();
  // Everything `other` keeps.
  void Add(const Secrets& other);

  // `text` with every occurrence of every secret replaced (Scrub below).
  std::string Scrub(std::string_view text) const;

  // The texts kept, without duplicates, longest first.
  std::span<const std::string> texts() const { return texts_; }
  // The short passwords, each in its context.
  std::span<const InContext> in_context() const { return in_context_; }
  bool empty() const { return texts_.empty() && in_context_.empty(); }

 private:
  void Keep(std::string text);
  void KeepInContext(std::string text);
  // The forms of `text`; kept in context only when it is shorter than
  // kShortPassword and not kept `anywhere`.
  void KeepForms(std::string_view text, bool anywhere = false);
  // The Base64 of "user:password".
  void KeepToken(std::string_view user, std::string_view password);

  std::vector<std::string> texts_;
  std::vector<InContext> in_context_;
};

// Replaces every occurrence of each of `secrets` in `text` with kScrubbed.
// Overlapping and adjacent occurrences of any of them merge into one
// replacement, so the order of `secrets` does not matter; and since a
// replacement could join with its neighbours into a new occurrence, the
// pass repeats until none is left. Empty secrets and secrets made only of
// asterisks are ignored. Pure and thread-safe.
std::string Scrub(std::string_view text, std::span<const std::string> secrets);
// The same, where each of `in_context` counts only between its `before` and
// `after`, which stay.
std::string Scrub(std::string_view text, std::span<const std::string> secrets,
                  std::span<const InContext> in_context);

}  // namespace platform::secret
