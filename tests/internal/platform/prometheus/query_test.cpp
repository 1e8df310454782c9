#include "internal/platform/prometheus/query.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/platform/clock/clock.h"
#include "internal/platform/error/abnormal_end.h"
#include "internal/platform/http/client.h"
#include "tests/support/curl_environment.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/process.h"
#include "tests/support/prometheus_server.h"
#include "internal/platform/engine/engine.h"
#include "tests/support/status.h"

using testsupport::IsOk;

using platform::engine::BlockOn;

namespace platform::prometheus {
namespace {

using namespace std::chrono_literals;

Client MustClient(const std::string& address) {
  auto client = NewClient(address);
  if (!client) ADD_FAILURE() << client.error().text;
  return client.value_or(Client{});
}

Result<std::vector<Sample>> RunQuery(const std::string& address, const std::string& expr) {
  return BlockOn(Query(MustClient(address), RunDeadline(clock::HostClock()), expr, std::chrono::system_clock::now(), http::CurrentTransport(), http::QueryPool()));
}

const std::string kVectorSix =
    R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":[1,"6"]}]}})";

// What a real server answers, expression by expression.
TEST(QueryPrometheus, Results) {
  const std::string prom = testsupport::SharedPrometheus().url();
  struct Case {
    const char* name;
    std::string address;
    std::string expr;
    size_t samples;
    double last_value;
    std::string label;  // "name=value" expected on the last sample
  };
  const Case cases[] = {
      {"constant vector", prom, "vector(6)", 1, 6, ""},
      {"address with trailing slash", prom + "/", "vector(6)", 1, 6, ""},
      {"address with its own query field", prom + "/?timeout=5s", "vector(2.5)", 1, 2.5, ""},
      {"labelled sample", prom, R"(label_replace(vector(4), "instance", "sbc-1", "", ""))", 1, 4,
       "instance=sbc-1"},
      {"several samples, reply order", prom,
       R"(label_replace(vector(1), "a", "x", "", "") or label_replace(vector(2), "a", "y", "", ""))",
       2, 2, "a=y"},
      {"no samples", prom, "vector(1) > 2", 0, 0, ""},
      {"non-finite", prom, "vector(+Inf)", 1, std::numeric_limits<double>::infinity(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = RunQuery(c.address, c.expr);
    ASSERT_TRUE(IsOk(got));
    ASSERT_EQ(got->size(), c.samples);
    if (c.samples == 0) continue;
    EXPECT_EQ(got->back().value, c.last_value);
    if (!c.label.empty()) {
      bool found = false;
      for (const Label& l : got->back().labels) found |= (l.name + "=" + l.value) == c.label;
      EXPECT_TRUE(found) << c.label;
    }
  }
}

TEST(QueryPrometheus, Errors) {
  const std::string prom = testsupport::SharedPrometheus().url();
  struct Case {
    const char* name;
    std::string expr;
    std::string prefix;
    std::string contains;
  };
  const Case cases[] = {
      {"syntax error", "vector(", "bad_data: ", "parse error"},
      {"string literal", R"("abc")", "bad_response: ", R"(unexpected value type "string")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = RunQuery(prom, c.expr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text.rfind(c.prefix, 0), 0u) << got.error().text;
    EXPECT_NE(got.error().text.find(c.contains), std::string::npos) << got.error().text;
  }
}

TEST(QueryPrometheus, ScalarAndMatrixEndAbnormally) {
  const std::string prom = testsupport::SharedPrometheus().url();
  struct Case {
    const char* expr;
    const char* kind;
  };
  for (const Case& c : {Case{"scalar(vector(1))", "scalar"}, Case{"vector(1)[5m:1m]", "matrix"}}) {
    SCOPED_TRACE(c.expr);
    try {
      (void)RunQuery(prom, c.expr);
      ADD_FAILURE() << "no abnormal end";
    } catch (const AbnormalEnd& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.kind), std::string::npos) << what;
      EXPECT_NE(what.find("vector"), std::string::npos) << what;
    }
  }
}

// The exact request a server receives, and the fallback to GET.
TEST(QueryWire, PostFormAndGetFallback) {
  struct Case {
    const char* name;
    int post_status;  // answer to the POST
    int get_status;   // answer to the GET, if one comes
    size_t requests;
    std::string error;  // empty: success with one sample
  };
  const Case cases[] = {
      {"200 to POST", 200, 0, 1, ""},
      {"405 to POST", 405, 200, 2, ""},
      {"501 to POST", 501, 200, 2, ""},
      {"405 to both is final", 405, 405, 2, "client_error: client error: 405"},
      {"GET answering 503 is final", 501, 503, 2, "server_error: server error: 503"},
      {"503 to POST is not retried", 503, 200, 1, "server_error: server error: 503"},
      {"400 is not retried", 400, 200, 1, "bad_data: nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = [](int status) {
      return testsupport::Canned(
          status, status == 400 ? R"({"status":"error","errorType":"bad_data","error":"nope"})"
                                : kVectorSix);
    };
    testsupport::LoopbackPeer peer({{"POST", "/prom/api/v1/query?x=1", reply(c.post_status)},
                                    {"GET", "/prom/api/v1/query?*", reply(c.get_status)}});
    const std::chrono::system_clock::time_point at{std::chrono::seconds(1718020800) + 500ms};
    const auto got = BlockOn(Query(MustClient(peer.Url() + "/prom/?x=1"), RunDeadline(clock::HostClock()), "up == 1", at, http::CurrentTransport(), http::QueryPool()));
    if (c.error.empty()) {
      ASSERT_TRUE(IsOk(got));
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ(got->front().value, 6);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.error);
    }

    const auto reqs = peer.Requests();
    ASSERT_EQ(reqs.size(), c.requests);
    const std::string form = "query=up+%3D%3D+1&time=1718020800.5&x=1";
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/prom/api/v1/query?x=1");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(reqs[0].body, form);
    if (reqs.size() > 1) {
      EXPECT_EQ(reqs[1].method, "GET");
      EXPECT_EQ(reqs[1].target, "/prom/api/v1/query?" + form);
      EXPECT_EQ(reqs[1].body, "");
      EXPECT_EQ(reqs[1].Header("Content-Length"), "");
    }
  }
}

TEST(QueryWire, RepliesOnlyAFakePeerGives) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"204", 204, "", "bad_response: unexpected value type \"<ValNone>\""},
      {"400 claiming success", 400, kVectorSix,
       "bad_response: inconsistent body for response code"},
      {"redirect not followed to an answer", 300, "", "bad_response: bad response code 300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LoopbackPeer peer({{"", "", testsupport::Canned(c.status, c.body)}});
    const auto got = RunQuery(peer.Url(), "up");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, c.want);
  }

  testsupport::LoopbackPeer malformed(
      {{"", "", testsupport::Canned(200, R"({"status":"success","data":)")}});
  const auto got = RunQuery(malformed.Url(), "up");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text.rfind("bad_response: ", 0), 0u) << got.error().text;
}

TEST(QueryWire, UserInformationIsBasicAuth) {
  testsupport::LoopbackPeer peer({{"", "", testsupport::Canned(200, kVectorSix)}});
  const auto got = RunQuery("http://alice:s%40cret@127.0.0.1:" + std::to_string(peer.port()), "up");
  ASSERT_TRUE(IsOk(got));
  const auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // base64("alice:s@cret")
  EXPECT_EQ(reqs[0].Header("Authorization"), "Basic YWxpY2U6c0BjcmV0");
}

TEST(QueryWire, DeadlineEndsAReplyThatNeverEnds) {
  // The head and the first bytes of a chunked body, then nothing until the
  // peer is stopped.
  testsupport::LoopbackPeer peer(
      {{"", "",
        testsupport::Reply{{{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             "Transfer-Encoding: chunked\r\n\r\na\r\n{\"status\":\r\n",
                             {}},
                            {"", 10s}}}}});
  const auto got = BlockOn(Query(MustClient(peer.Url()), std::chrono::steady_clock::now() + 300ms, "up",
                         std::chrono::system_clock::now(), http::CurrentTransport(), http::QueryPool()));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().text.find("deadline"), std::string::npos) << got.error().text;
  EXPECT_EQ(got.error().text.rfind("Post \"" + peer.Url() + "/api/v1/query\": ", 0), 0u)
      << got.error().text;

  // A deadline already passed fails before anything is sent.
  testsupport::LoopbackPeer idle;
  const auto late = BlockOn(Query(MustClient(idle.Url()), std::chrono::steady_clock::now() - 1s, "up",
                          std::chrono::system_clock::now(), http::CurrentTransport(), http::QueryPool()));
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().text.find("deadline"), std::string::npos) << late.error().text;
}

TEST(QueryWire, NoServerNamesMethodAndUrlWithoutPassword) {
  const int port = testsupport::FreePort();
  const auto got = RunQuery("http://bob:hunter2@127.0.0.1:" + std::to_string(port), "up");
  ASSERT_FALSE(got.has_value());
  const std::string& text = got.error().text;
  EXPECT_EQ(text.rfind(
                "Post \"http://bob:***@127.0.0.1:" + std::to_string(port) + "/api/v1/query\": ", 0),
            0u)
      << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

}  // namespace
}  // namespace platform::prometheus
