#include "internal/platform/prometheus/query.h"

#include "internal/platform/engine/engine.h"
#include "internal/platform/error/abnormal_end.h"
#include "internal/platform/http/client.h"
#include "internal/platform/metrics/recorder.h"
#include "internal/platform/prometheus/form.h"
#include "internal/platform/prometheus/reply.h"

namespace platform::prometheus {
namespace {

// Replies up to this size are decoded on the loop: it takes well under a
// millisecond. Larger ones go to the CPU pool.
constexpr std::size_t kDecodeOnLoop = 256 * 1024;

const char* KindName(ResultKind kind) {
  switch (kind) {
    case ResultKind::kScalar:
      return "scalar";
    case ResultKind::kMatrix:
      return "matrix";
    case ResultKind::kVector:
      break;
  }
  return "vector";
}

// Sends one request; a reply whose body was cut short (the run deadline
// passing while it is read, above all) fails like a request without answer,
// since a partial body must not be decoded.
asio::awaitable<Result<http::Response>> Send(http::Request req) {
  auto reply = co_await http::CurrentTransport().Send(http::QueryPool(), req);
  metrics::QueryAnswered(reply ? static_cast<int>(reply->status) : -1);
  if (reply && !reply->body_error.empty()) {
    co_return Fail(http::ErrorFrame(req.method, req.url, reply->body_error));
  }
  co_return reply;
}

}  // namespace

asio::awaitable<Result<std::vector<Sample>>> Query(const Client& client, Deadline deadline,
                                                   std::string expr,
                                                   std::chrono::system_clock::time_point at) {
  http::Request post;
  post.method = "POST";
  post.url = client.post_url;
  post.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  post.body = EncodeForm(client, expr, at);
  post.send_body = true;
  post.deadline = deadline;
  post.max_body = kMaxReplyBody;
  auto reply = co_await Send(post);
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  if (reply->status == 405 || reply->status == 501) {
    http::Request get;
    get.method = "GET";
    get.url = client.get_url + "?" + post.body;
    get.deadline = deadline;
    get.max_body = kMaxReplyBody;
    reply = co_await Send(std::move(get));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
  }

  const long status = reply->status;
  std::string body = std::move(reply->body);
  Result<QueryResult> result;
  if (body.size() <= kDecodeOnLoop) {
    result = DecodeReply(status, body);
  } else {
    result = co_await engine::OffLoop([status, &body] { return DecodeReply(status, body); });
  }
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (result->kind != ResultKind::kVector) {
    throw AbnormalEnd(std::string("query returned a ") + KindName(result->kind) +
                      " result where a vector was expected");
  }
  co_return std::move(result->samples);
}

}  // namespace platform::prometheus
