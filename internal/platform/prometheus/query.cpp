#include "internal/platform/prometheus/query.h"

#include "internal/platform/error/abnormal_end.h"
#include "internal/platform/http/client.h"
#include "internal/platform/prometheus/form.h"
#include "internal/platform/prometheus/reply.h"

namespace platform::prometheus {
namespace {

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
Result<http::Response> Send(const http::Request& req, std::string_view shown_method) {
  http::Response reply = TRY(http::Do(http::QueryPool(), req));
  if (!reply.body_error.empty()) {
    return Fail(std::string(shown_method) + " \"" + http::RedactUrl(req.url) +
                "\": " + reply.body_error);
  }
  return reply;
}

}  // namespace

Result<std::vector<Sample>> Query(const Client& client, Deadline deadline, std::string_view expr,
                                  std::chrono::system_clock::time_point at) {
  http::Request post;
  post.method = "POST";
  post.url = client.post_url;
  post.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  post.body = EncodeForm(client, expr, at);
  post.send_body = true;
  post.deadline = deadline;
  http::Response reply = TRY(Send(post, "Post"));

  if (reply.status == 405 || reply.status == 501) {
    http::Request get;
    get.method = "GET";
    get.url = client.get_url + "?" + post.body;
    get.deadline = deadline;
    reply = TRY(Send(get, "Get"));
  }

  QueryResult result = TRY(DecodeReply(reply.status, reply.body));
  if (result.kind != ResultKind::kVector) {
    throw AbnormalEnd(std::string("query returned a ") + KindName(result.kind) +
                      " result where a vector was expected");
  }
  return std::move(result.samples);
}

}  // namespace platform::prometheus
