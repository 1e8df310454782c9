// The gateway's request bodies and reply decoding, on replies as etcd
// writes them.

#include "internal/platform/election/gateway.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::election {
namespace {

TEST(Gateway, BodiesCarryKeysInBase64AndNumbersAsText) {
  EXPECT_EQ(GrantBody(std::chrono::seconds(10)), R"({"TTL":"10"})");
  EXPECT_EQ(LeaseBody(7587899602742873607), R"({"ID":"7587899602742873607"})");
  EXPECT_EQ(RangeBody("/k"), R"({"key":"L2s="})");
  EXPECT_EQ(ClaimBody("/k", "h 1", 42),
            R"({"compare":[{"target":"CREATE","result":"EQUAL","key":"L2s=","create_revision":"0"}],)"
            R"("success":[{"request_put":{"key":"L2s=","value":"aCAx","lease":"42"}}],)"
            R"("failure":[{"request_range":{"key":"L2s="}}]})");
}

constexpr std::string_view kHeader =
    R"("header":{"cluster_id":"14841639068965178418","member_id":"1","revision":"2","raft_term":"2"})";

TEST(Gateway, DecodesReplies) {
  EXPECT_EQ(DecodeGrant("{" + std::string(kHeader) + R"(,"ID":"7587899602742873605","TTL":"5"})"),
            7587899602742873605);
  EXPECT_EQ(DecodeKeepAlive(R"({"result":{)" + std::string(kHeader) + R"(,"ID":"75","TTL":"5"}})"),
            5);
  // A lease that is gone: etcd leaves the TTL out.
  EXPECT_EQ(DecodeKeepAlive(R"({"result":{)" + std::string(kHeader) + R"(,"ID":"75"}})"), 0);

  const auto held = DecodeRange("{" + std::string(kHeader) +
                                R"(,"kvs":[{"key":"L2s=","create_revision":"2","value":"aCAx","lease":"75"}],"count":"1"})");
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(held->has_value());
  EXPECT_EQ((*held)->value, "h 1");
  EXPECT_EQ((*held)->lease, 75);
  const auto absent = DecodeRange("{" + std::string(kHeader) + "}");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  const auto taken = DecodeClaim("{" + std::string(kHeader) +
                                 R"(,"succeeded":true,"responses":[{"response_put":{"header":{"revision":"2"}}}]})");
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->taken);
  const auto lost = DecodeClaim(
      "{" + std::string(kHeader) +
      R"(,"responses":[{"response_range":{"header":{"revision":"2"},"kvs":[{"key":"L2s=","value":"aCAy","lease":"9"}],"count":"1"}}]})");
  ASSERT_TRUE(lost.has_value());
  EXPECT_FALSE(lost->taken);
  ASSERT_TRUE(lost->holder.has_value());
  EXPECT_EQ(lost->holder->value, "h 2");
  EXPECT_EQ(lost->holder->lease, 9);
}

TEST(Gateway, RefusesWhatIsNotAReply) {
  struct Case {
    std::string_view name, body, want;
  };
  const Case cases[] = {
      {"not json", "<html>", "bad reply from etcd: "},
      {"etcd's error", R"({"error":"etcdserver: requested lease not found","code":5})",
       "etcdserver: requested lease not found"},
      {"no lease", R"({"TTL":"5"})", "bad reply from etcd: no lease granted"},
      {"lease not a number", R"({"ID":"12x"})", "bad reply from etcd: ID is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = DecodeGrant(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().text.starts_with(c.want)) << got.error().text;
  }
  EXPECT_FALSE(DecodeRange(R"({"kvs":[{"value":"***"}]})").has_value());
  EXPECT_FALSE(DecodeKeepAlive("{}").has_value());
  // A lease already gone counts as revoked; other errors do not.
  EXPECT_TRUE(DecodeRevoke(R"({"error":"etcdserver: requested lease not found","code":5})").has_value());
  EXPECT_FALSE(DecodeRevoke(R"({"error":"etcdserver: request timed out","code":14})").has_value());
}

}  // namespace
}  // namespace platform::election
