/*
 * Carries one document through a single exchange: the target's stored judgement is checked first,
 * then the JSON is made, the request filled in and the answer judged. The checks need no network,
 * so a target that cannot be used fails before a connection is taken from the pool.
 */
#include "internal/exporter/exporter.h"
#include "internal/exporter/target.h"
#include "internal/exporter/time_limit.h"

#include <utility>

#include "internal/appconfig/password_file.h"
#include "internal/models/json.h"
#include "internal/platform/http/basic_auth.h"
#include "internal/platform/http/client.h"
#include "internal/platform/http/url.h"
#include "internal/platform/log/log.h"

namespace exporter {

namespace {

// The password that basic authorization sends: as written, or what the
// file holds now, which the scrubbers learn before it goes anywhere.
platform::Result<std::string> Password(const Target& target) {
  const appconfig::Auth& auth = target.written->Auth;
  // kBoth never gets here, as Exporter has failed by then; what remains is the written password,
  // which may be empty.
  if (target.password != PasswordSource::kFile) return auth.Password;
  std::string password = TRY(appconfig::ReadPasswordFile(auth.PasswordFile));
  if (target.learned != nullptr) target.learned->Learn(auth.Username, password);
  return password;
}

}  // namespace

asio::awaitable<platform::Status> Exporter(const Target& judged, std::string_view url,
                                           models::KivoExport doc, bool debug,
                                           platform::http::Transport& transport,
                                           platform::http::Pool& pool) {
  const appconfig::ExportTarget& target = *judged.written;
  // These checks come before the debug branch, so a debug run reports the same refusals as a real
  // one.
  if (!judged.refusal.empty()) co_return platform::Fail(std::string(judged.refusal));
  if (judged.password == PasswordSource::kBoth) {
    co_return platform::Fail(appconfig::BothPasswords(target));
  }
  if (!judged.time_limit) co_return std::unexpected(judged.time_limit.error());
  const TimeLimit& limit = *judged.time_limit;

  std::string json = models::ToJson(doc);
  if (debug) {
    platform::log::Debug(json);
    co_return platform::Status();
  }
  // The target's own URL is tested, because `url` already has the statistics path appended and is
  // not empty even when the base is. A debug run has returned by now and does not need a URL.
  if (target.Url.empty()) {
    co_return platform::Fail(UrlUndefined(target));
  }

  platform::http::Request req;
  req.method = judged.method;
  req.url = url;
  // Set for every method, the default GET included, since the document travels in the body.
  req.send_body = true;
  if (judged.basic) {
    // Read at each delivery: a rotated password file counts from the next one.
    auto password = Password(judged);
    if (!password) co_return std::unexpected(std::move(password.error()));
    req.headers.push_back(
        {"Authorization", platform::http::BasicAuth(target.Auth.Username, *password)});
  }
  req.headers.push_back({"Content-Type", "application/json"});
  req.timeout = limit.limit;
  req.timeout_cause = limit.cause;
  req.max_body = kMaxShownBody;
  req.truncate_body = true;
  req.body = std::move(json);

  // The request is not moved into the call: its body is printed below if the target rejects the
  // document.
  auto resp = co_await transport.Send(pool, req);
  if (!resp) co_return std::unexpected(std::move(resp.error()));
  // Other success codes, such as 201 or 204, count as a rejection too.
  if (resp->status == 200) co_return platform::Status();

  // A transport error has returned above, so the document is printed only when an answer came
  // back.
  req.body.push_back('\n');
  platform::log::Stdout(req.body);
  // The configured URL may carry a password, and this text ends up in the
  // log: show it masked.
  std::string text = "Error make " + platform::http::DisplayUrl(target.Url) +
                     ", status: " + resp->status_text + ", body: " + resp->body;
  // With a body of 70,000 bytes, 65,536 are shown and the line ends in "[4464 more bytes not
  // shown]".
  if (resp->body_dropped > 0) {
    text += " [" + std::to_string(resp->body_dropped) + " more bytes not shown]";
  }
  co_return platform::Fail(std::move(text));
}

}  // namespace exporter
