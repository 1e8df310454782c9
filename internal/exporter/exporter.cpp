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
#include "internal/platform/text/ascii.h"

namespace exporter {

asio::awaitable<platform::Status> Exporter(const appconfig::ExportTarget& target,
                                           std::string_view url,
                                           models::KivoExport doc, bool debug,
                                           platform::http::Transport& transport,
                                           platform::http::Pool& pool) {
  if (auto supported = Supported(target); !supported) co_return supported;
  if (auto one = appconfig::OnePasswordSource(target); !one) co_return one;
  auto limit = DeliveryTimeLimit(target);
  if (!limit) co_return std::unexpected(std::move(limit.error()));

  std::string json = models::ToJson(doc);
  if (debug) {
    platform::log::Debug(json);
    co_return platform::Status();
  }
  if (target.Url.empty()) {
    co_return platform::Fail(UrlUndefined(target));
  }

  platform::http::Request req;
  req.method = Method(target);
  req.url = url;
  req.send_body = true;
  if (platform::text::AsciiLower(target.Auth.Type) == "basic") {
    // Read at each delivery: a rotated password file counts from the next one.
    auto password = appconfig::Password(target);
    if (!password) co_return std::unexpected(std::move(password.error()));
    req.headers.push_back(
        {"Authorization", platform::http::BasicAuth(target.Auth.Username, *password)});
  }
  req.headers.push_back({"Content-Type", "application/json"});
  req.timeout = limit->limit;
  req.timeout_cause = std::move(limit->cause);
  req.max_body = kMaxShownBody;
  req.truncate_body = true;
  req.body = std::move(json);

  auto resp = co_await transport.Send(pool, req);
  if (!resp) co_return std::unexpected(std::move(resp.error()));
  if (resp->status == 200) co_return platform::Status();

  req.body.push_back('\n');
  platform::log::Stdout(req.body);
  // The configured URL may carry a password, and this text ends up in the
  // log: show it masked.
  std::string text = "Error make " + platform::http::DisplayUrl(target.Url) +
                     ", status: " + resp->status_text + ", body: " + resp->body;
  if (resp->body_dropped > 0) {
    text += " [" + std::to_string(resp->body_dropped) + " more bytes not shown]";
  }
  co_return platform::Fail(std::move(text));
}

}  // namespace exporter
