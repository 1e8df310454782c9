#include "internal/platform/prometheus/query.h"

#include "internal/platform/engine/engine.h"
#include "internal/platform/error/abnormal_end.h"
#include "internal/platform/http/client.h"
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

// The helpers below keep the coroutines' frames small: every local of a
// coroutine lives in its frame until the run's query is over.

// The method and URL of the query: a POST of the form `form`, or a GET with
// it in the URL. What is sent and what an error names.
const char* QueryMethod(bool as_get) { return as_get ? "GET" : "POST"; }
std::string QueryUrl(const Client& client, const std::string& form, bool as_get) {
  return as_get ? client.get_url + "?" + form : client.post_url;
}

http::Request QueryRequest(const Client& client, Deadline deadline, const std::string& form,
                           bool as_get) {
  http::Request req;
  req.method = QueryMethod(as_get);
  req.url = QueryUrl(client, form, as_get);
  if (!as_get) {
    req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    req.body = form;
    req.send_body = true;
  }
  req.deadline = deadline;
  req.max_body = kMaxReplyBody;
  req.body_budget = &ReplyBudget();
  return req;
}

// A reply whose body was cut short (the run deadline passing while it is
// read, above all) fails like a request without answer, since a partial
// body must not be decoded.
Result<http::Response> Checked(const Client& client, const std::string& form, bool as_get,
                               Result<http::Response> reply) {
  if (reply && !reply->body_error.empty()) {
    return Fail(http::ErrorFrame(QueryMethod(as_get), QueryUrl(client, form, as_get),
                                 reply->body_error));
  }
  return reply;
}

// Sends the query once.
asio::awaitable<Result<http::Response>> Send(const Client& client, Deadline deadline,
                                             const std::string& form, bool as_get,
                                             http::Transport& transport, http::Pool& pool) {
  co_return Checked(client, form, as_get,
                    co_await transport.Send(pool, QueryRequest(client, deadline, form, as_get)));
}

// The samples of a vector answer.
Result<std::vector<Sample>> Samples(Result<QueryResult> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if (result->kind != ResultKind::kVector) {
    throw AbnormalEnd(std::string("query returned a ") + KindName(result->kind) +
                      " result where a vector was expected");
  }
  return std::move(result->samples);
}

}  // namespace

http::BodyBudget& ReplyBudget() {
  // Used until the process ends.
  static auto* budget = new http::BodyBudget(kMaxRepliesHeld, kMaxRepliesHeldPerSender);
  return *budget;
}

asio::awaitable<Result<std::vector<Sample>>> Query(const Client& client, Deadline deadline,
                                                   std::string expr,
                                                   std::chrono::system_clock::time_point at,
                                                   http::Transport& transport, http::Pool& pool) {
  const std::string form = EncodeForm(client, expr, at);
  Result<http::Response> reply =
      co_await Send(client, deadline, form, /*as_get=*/false, transport, pool);
  if (reply && (reply->status == 405 || reply->status == 501)) {
    reply = co_await Send(client, deadline, form, /*as_get=*/true, transport, pool);
  }
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  const long status = reply->status;
  if (reply->body.size() <= kDecodeOnLoop) co_return Samples(DecodeReply(status, reply->body));
  const std::string& body = reply->body;
  co_return Samples(
      co_await engine::OffLoop([status, &body] { return DecodeReply(status, body); }));
}

}  // namespace platform::prometheus
