#include "internal/platform/secret/secrets.h"

#include <algorithm>
#include <array>

#include "internal/platform/http/proxy.h"
#include "internal/platform/http/url.h"
#include "internal/platform/text/ascii.h"
#include "internal/platform/text/base64.h"
#include "internal/platform/text/form.h"
#include "internal/platform/text/quote.h"
#include "internal/platform/text/url_mask.h"

namespace platform::secret {
namespace {

// The form encoding the query step sends.
std::string FormEncode(std::string_view text) {
  std::string out;
  text::AppendFormEscaped(out, text);
  return out;
}

// A query field whose value is likely a credential ("api_key", "token",
// "X-Auth", "sig", ...).
bool IsKeyLikeName(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kWords = {
      "key", "token", "secret", "pass", "pwd", "auth", "sig", "credential", "session"};
  const std::string lower = text::AsciiLower(name);
  return std::any_of(kWords.begin(), kWords.end(), [&](std::string_view word) {
    return lower.find(word) != std::string::npos;
  });
}

bool OnlyAsterisks(std::string_view text) {
  return text.find_first_not_of('*') == std::string_view::npos;
}

}  // namespace

void Secrets::Keep(std::string text) {
  if (text.empty() || OnlyAsterisks(text)) return;
  // Longest first; equal lengths in byte order, so that a duplicate is found
  // by one lookup.
  auto before = [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  };
  auto at = std::lower_bound(texts_.begin(), texts_.end(), text, before);
  if (at != texts_.end() && *at == text) return;
  texts_.insert(at, std::move(text));
}

void Secrets::KeepInContext(std::string text) {
  if (text.empty() || OnlyAsterisks(text)) return;
  InContext kept{":", std::move(text), "@"};
  if (std::find(in_context_.begin(), in_context_.end(), kept) == in_context_.end()) {
    in_context_.push_back(std::move(kept));
  }
}

void Secrets::KeepForms(std::string_view text, bool anywhere) {
  if (text.empty()) return;
  const bool short_one = !anywhere && text.size() < kShortPassword;
  const auto keep = [&](std::string form) {
    if (short_one) {
      KeepInContext(std::move(form));
    } else {
      Keep(std::move(form));
    }
  };
  keep(std::string(text));
  const std::string decoded = text::PercentDecode(text, false);
  keep(decoded);
  for (const std::string_view form : {text, std::string_view(decoded)}) {
    const std::string quoted = text::Quote(form);
    keep(quoted.substr(1, quoted.size() - 2));
  }
}

void Secrets::AddPassword(std::string_view password) { KeepForms(password); }

void Secrets::AddGuessed(std::string_view text) {
  if (text.size() < kMinGuessedLength) return;
  KeepForms(text);
}

void Secrets::KeepToken(std::string_view user, std::string_view password) {
  Keep(text::Base64(std::string(user) + ":" + std::string(password)));
}

void Secrets::AddUrl(std::string_view url) {
  const text::LooseUrl loose = text::ReadLoosely(url);
  const std::optional<std::string_view> loose_password = loose.Password();
  // The pieces that a strict reading cuts out of a password are kept
  // wherever they show, however short, unless the password itself is
  // short: libcurl names them in its errors as a host or a port.
  const bool short_password = loose_password && loose_password->size() < kShortPassword;
  const auto piece = [&](std::string_view text) { KeepForms(text, !short_password); };
  if (loose_password) {
    AddPassword(*loose_password);
    // The token of basic authorization, as the user information is written
    // and percent-decoded (the HTTP layer sends the decoded one).
    const std::string_view user = loose.user_info->substr(0, loose.user_info->find(':'));
    KeepToken(user, *loose_password);
    KeepToken(text::PercentDecode(user, false), text::PercentDecode(*loose_password, false));
  } else if (loose.user_info && loose.user_info->find_first_of("/?#") == std::string_view::npos) {
    AddGuessed(*loose.user_info);
    if (loose.user_info->size() >= kMinGuessedLength) {
      KeepToken(*loose.user_info, "");
      KeepToken(text::PercentDecode(*loose.user_info, false), "");
    }
  }

  if (auto strict = http::ParseUrl(url); strict && !strict->host.empty()) {
    const std::string_view authority = text::StrictAuthority(url);
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view user_info = authority.substr(0, at);
      const size_t colon = user_info.find(':');
      if (colon != std::string_view::npos) {
        piece(user_info.substr(colon + 1));
      } else {
        AddGuessed(user_info);
      }
    } else if (loose_password) {
      // Read strictly, the password's first bytes became a port: the
      // request names "user:port" as its host, and errors name the port.
      piece(authority);
      if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        piece(authority.substr(colon + 1));
      }
    }
    if (strict->password) piece(*strict->password);
    // What the HTTP layer sends for this URL's user information.
    if (strict->password && !strict->password->empty()) {
      KeepToken(strict->user.value_or(""), *strict->password);
    } else if (strict->user && strict->user->size() >= kMinGuessedLength) {
      KeepToken(*strict->user, strict->password.value_or(""));
    }
    // Read strictly, the authority can end inside what the loose reading
    // takes for the password ("u:pa@s%s?word@h" reads as host "s%s"). A
    // host that does not look like one is a piece of that password, and
    // libcurl names it in its errors, in its own form too; a host that does
    // is the host the connection goes to, and stays shown.
    if (loose_password && at != std::string_view::npos) {
      const std::string_view host = authority.substr(at + 1);
      const char* const from = loose_password->data();
      const char* const to = from + loose_password->size();
      if (host.data() >= from && host.data() + host.size() <= to && !text::LooksLikeHost(host)) {
        piece(host);
        piece(strict->host);
      }
    }
  }

  // Key-like fields of the query part.
  const size_t question = url.find('?');
  if (question == std::string_view::npos) return;
  std::string_view query = url.substr(question + 1);
  query = query.substr(0, query.find('#'));
  for (const text::QueryField& field : text::SplitQuery(query)) {
    if (!field.value) continue;
    if (!IsKeyLikeName(text::PercentDecode(field.name, true))) continue;
    const std::string_view value = *field.value;
    const std::string decoded = text::PercentDecode(value, true);
    AddGuessed(value);
    AddGuessed(decoded);
    AddGuessed(FormEncode(decoded));
  }
}

void Secrets::AddBasicAuth(std::string_view user, std::string_view password) {
  if (password.empty()) return;
  AddPassword(password);
  Keep(text::Base64(std::string(user) + ":" + std::string(password)));
}

void Secrets::AddProxyEnvironment() {
  for (const std::string& proxy : http::ProxyVariableValues()) AddUrl(proxy);
}

void Secrets::Add(const Secrets& other) {
  for (const std::string& text : other.texts_) Keep(text);
  for (const InContext& kept : other.in_context_) {
    if (std::find(in_context_.begin(), in_context_.end(), kept) == in_context_.end()) {
      in_context_.push_back(kept);
    }
  }
}

std::string Secrets::Scrub(std::string_view text) const {
  return secret::Scrub(text, texts_, in_context_);
}

std::string Scrub(std::string_view text, std::span<const std::string> secrets) {
  return Scrub(text, secrets, {});
}

std::string Scrub(std::string_view text, std::span<const std::string> secrets,
                  std::span<const InContext> in_context) {
  std::string out(text);
  // Each pass replaces at least one byte that is not an asterisk by
  // asterisks, so the passes end.
  for (;;) {
    // depth[i] > 0: byte i lies inside some occurrence.
    std::vector<int> starts(out.size() + 1, 0);
    bool found = false;
    for (const std::string& secret : secrets) {
      if (secret.empty() || OnlyAsterisks(secret)) continue;
      for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 1)) {
        ++starts[at];
        --starts[at + secret.size()];
        found = true;
      }
    }
    for (const InContext& c : in_context) {
      if (c.secret.empty() || OnlyAsterisks(c.secret)) continue;
      const std::string whole = c.before + c.secret + c.after;
      for (size_t at = out.find(whole); at != std::string::npos; at = out.find(whole, at + 1)) {
        ++starts[at + c.before.size()];
        --starts[at + c.before.size() + c.secret.size()];
        found = true;
      }
    }
    if (!found) return out;
    std::string next;
    next.reserve(out.size());
    int depth = 0;
    bool in_run = false;
    for (size_t i = 0; i < out.size(); ++i) {
      depth += starts[i];
      if (depth > 0) {
        if (!in_run) next += kScrubbed;
        in_run = true;
      } else {
        next.push_back(out[i]);
        in_run = false;
      }
    }
    out = std::move(next);
  }
}

}  // namespace platform::secret
