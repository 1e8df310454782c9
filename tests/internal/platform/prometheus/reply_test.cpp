#include "internal/platform/prometheus/reply.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include "tests/support/status.h"

using testsupport::IsOk;

namespace platform::prometheus {
namespace {

std::string VectorBody(const std::string& samples) {
  return R"({"status":"success","data":{"resultType":"vector","result":[)" + samples + "]}}";
}

// Replies the decoder must refuse, with the exact text (or, where the
// decoder's own wording is free, the fixed part) of the error.
struct ErrorCase {
  const char* name;
  long status;
  std::string body;
  std::string want;      // exact text, or
  std::string prefix;    // fixed start, and
  std::string contains;  // fixed part
};

const ErrorCase kErrors[] = {
    {"not JSON", 200, "<html>", "", "bad_response: ", ""},
    {"empty body", 200, "", "", "bad_response: ", ""},
    {"envelope is an array", 200, "[]", "", "bad_response: ", ""},
    {"status not a string", 200, R"({"status":1,"data":{"resultType":"vector","result":[]}})", "",
     "bad_response: ", ""},
    {"warnings not a list", 200,
     R"({"status":"success","warnings":"w","data":{"resultType":"vector","result":[]}})", "",
     "bad_response: ", ""},
    {"400 claiming success", 400, VectorBody(""),
     "bad_response: inconsistent body for response code", "", ""},
    {"422 claiming success", 422, VectorBody(""),
     "bad_response: inconsistent body for response code", "", ""},
    {"400 bad_data", 400,
     R"({"status":"error","errorType":"bad_data","error":"1:8: parse error: unclosed left parenthesis"})",
     "bad_data: 1:8: parse error: unclosed left parenthesis", "", ""},
    {"422 execution error", 422,
     R"({"status":"error","errorType":"execution","error":"query processing would load too many samples"})",
     "execution: query processing would load too many samples", "", ""},
    {"200 with status error", 200, R"({"status":"error","errorType":"timeout","error":"too slow"})",
     "timeout: too slow", "", ""},
    {"204 has no result", 204, VectorBody(R"({"metric":{},"value":[1,"6"]})"),
     "bad_response: unexpected value type \"<ValNone>\"", "", ""},
    {"404", 404, R"({"status":"error","errorType":"x","error":"y"})",
     "client_error: client error: 404", "", ""},
    {"405 that is final", 405, "", "client_error: client error: 405", "", ""},
    {"503 body not read", 503, R"({"status":"error","errorType":"unavailable","error":"busy"})",
     "server_error: server error: 503", "", ""},
    {"500 with garbage", 500, "<html>", "server_error: server error: 500", "", ""},
    {"302", 302, "", "bad_response: bad response code 302", "", ""},
    {"101", 101, "", "bad_response: bad response code 101", "", ""},
    {"string result", 200,
     R"({"status":"success","data":{"resultType":"string","result":[1,"abc"]}})", "",
     "bad_response: ", "unexpected value type \"string\""},
    {"no resultType", 200, R"({"status":"success","data":{"result":[]}})", "",
     "bad_response: ", "unexpected value type \"<ValNone>\""},
    {"no data", 200, R"({"status":"success"})", "",
     "bad_response: ", "unexpected value type \"<ValNone>\""},
    {"unknown type quoted", 200, R"({"status":"success","data":{"resultType":"x\"y","result":[]}})",
     "", "bad_response: ", R"(unknown value type "x\"y")"},
    {"unquoted sample value", 200, VectorBody(R"({"metric":{},"value":[1,6]})"), "",
     "bad_response: ", "sample value must be a quoted string"},
    {"sample value not a number", 200, VectorBody(R"({"metric":{},"value":[1,"six"]})"), "",
     "bad_response: ", ""},
    {"sample value with trailing junk", 200, VectorBody(R"({"metric":{},"value":[1,"6x"]})"), "",
     "bad_response: ", ""},
    {"sample without value", 200, VectorBody(R"({"metric":{}})"), "", "bad_response: ", ""},
    {"label value not a string", 200, VectorBody(R"({"metric":{"a":1},"value":[1,"6"]})"), "",
     "bad_response: ", ""},
    {"unquoted scalar value", 200,
     R"({"status":"success","data":{"resultType":"scalar","result":[1,6]}})", "",
     "bad_response: ", "sample value must be a quoted string"},
    {"unquoted matrix value", 200,
     R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{},"values":[[1,2]]}]}})",
     "", "bad_response: ", "sample value must be a quoted string"},
};

TEST(DecodeReply, Errors) {
  for (const ErrorCase& c : kErrors) {
    SCOPED_TRACE(c.name);
    const auto got = DecodeReply(c.status, c.body);
    ASSERT_FALSE(got.has_value());
    const std::string& text = got.error().text;
    if (!c.want.empty()) {
      EXPECT_EQ(text, c.want);
    }
    if (!c.prefix.empty()) {
      EXPECT_EQ(text.substr(0, c.prefix.size()), c.prefix) << text;
    }
    if (!c.contains.empty()) {
      EXPECT_NE(text.find(c.contains), std::string::npos) << text;
    }
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  }
}

TEST(DecodeReply, VectorSamplesInReplyOrder) {
  const std::string body = VectorBody(
      R"({"metric":{"__name__":"up","instance":"sbc-1:9100"},"value":[1718020800.5,"6.0"]},)"
      R"({"metric":{},"value":[1718020800,"NaN"]},)"
      R"({"value":[1718020800,"+Inf"]},)"
      R"({"metric":{"name":"a\"b"},"value":[1718020800,"-Inf"]},)"
      R"({"metric":{},"value":[1718020800,"1e21"]})");
  const auto got = DecodeReply(200, body);
  ASSERT_TRUE(IsOk(got));
  ASSERT_EQ(got->kind, ResultKind::kVector);
  const auto& s = got->samples;
  ASSERT_EQ(s.size(), 5u);
  ASSERT_EQ(s[0].labels.size(), 2u);
  EXPECT_EQ(s[0].labels[0].name, "__name__");
  EXPECT_EQ(s[0].labels[1].name, "instance");
  EXPECT_EQ(s[0].labels[1].value, "sbc-1:9100");
  EXPECT_EQ(s[0].value, 6.0);
  EXPECT_TRUE(std::isnan(s[1].value));
  EXPECT_TRUE(s[2].labels.empty());
  EXPECT_EQ(s[2].value, std::numeric_limits<double>::infinity());
  EXPECT_EQ(s[3].labels[0].value, "a\"b");
  EXPECT_EQ(s[3].value, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(s[4].value, 1e21);
}

TEST(DecodeReply, AcceptedEnvelopes) {
  struct Case {
    const char* name;
    long status;
    std::string body;
    ResultKind kind;
    size_t samples;
  };
  const Case cases[] = {
      {"empty vector", 200, VectorBody(""), ResultKind::kVector, 0},
      {"null result", 200, R"({"status":"success","data":{"resultType":"vector","result":null}})",
       ResultKind::kVector, 0},
      {"warnings ignored", 200,
       R"({"status":"success","warnings":["partial"],"data":{"resultType":"vector","result":[{"metric":{},"value":[1,"2"]}]}})",
       ResultKind::kVector, 1},
      {"resultType after result", 200,
       R"({"data":{"result":[{"metric":{},"value":[1,"2"]}],"resultType":"vector"},"status":"success"})",
       ResultKind::kVector, 1},
      {"other 2xx decoded", 201, VectorBody(R"({"metric":{},"value":[1,"2"]})"),
       ResultKind::kVector, 1},
      {"scalar", 200, R"({"status":"success","data":{"resultType":"scalar","result":[1,"1"]}})",
       ResultKind::kScalar, 0},
      {"matrix", 200,
       R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{},"values":[[1,"1"],[2,"2"]]}]}})",
       ResultKind::kMatrix, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = DecodeReply(c.status, c.body);
    ASSERT_TRUE(IsOk(got));
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->samples.size(), c.samples);
  }
}

// The per-thread parser is reused: a large reply followed by a small one
// must not see leftovers of the first.
TEST(DecodeReply, ReusedParserKeepsRepliesApart) {
  std::string many;
  for (int i = 0; i < 1000; ++i) {
    if (i) many += ",";
    many += R"({"metric":{"i":")" + std::to_string(i) + R"("},"value":[1,")" + std::to_string(i) +
            R"("]})";
  }
  const auto big = DecodeReply(200, VectorBody(many));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->samples.size(), 1000u);
  EXPECT_EQ(big->samples.back().value, 999);

  const auto small = DecodeReply(200, VectorBody(R"({"metric":{},"value":[1,"7"]})"));
  ASSERT_TRUE(small.has_value());
  ASSERT_EQ(small->samples.size(), 1u);
  EXPECT_EQ(small->samples[0].value, 7);

  const auto broken = DecodeReply(200, R"({"status":"succ)");
  EXPECT_FALSE(broken.has_value());
}

}  // namespace
}  // namespace platform::prometheus
