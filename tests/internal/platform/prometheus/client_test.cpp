#include "internal/platform/prometheus/client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/platform/prometheus/form.h"
#include "tests/support/status.h"

using testsupport::IsOk;

namespace platform::prometheus {
namespace {

TEST(NewClient, Endpoints) {
  struct Case {
    const char* name;
    const char* address;
    const char* post_url;
    const char* get_url;
  };
  const Case cases[] = {
      {"bare host", "http://127.0.0.1:9090", "http://127.0.0.1:9090/api/v1/query",
       "http://127.0.0.1:9090/api/v1/query"},
      {"trailing slash", "http://127.0.0.1:9090/", "http://127.0.0.1:9090/api/v1/query",
       "http://127.0.0.1:9090/api/v1/query"},
      {"several trailing slashes", "http://h:9090///", "http://h:9090/api/v1/query",
       "http://h:9090/api/v1/query"},
      {"sub path", "http://h/prom/", "http://h/prom/api/v1/query", "http://h/prom/api/v1/query"},
      {"dot segments and doubled slashes", "http://h/a//b/./c/../d", "http://h/a/b/d/api/v1/query",
       "http://h/a/b/d/api/v1/query"},
      {"query kept for POST only", "https://u:p@h:8443/x?b=2&a=1",
       "https://u:p@h:8443/x/api/v1/query?b=2&a=1", "https://u:p@h:8443/x/api/v1/query"},
      {"fragment dropped", "http://h/#frag", "http://h/api/v1/query", "http://h/api/v1/query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto client = NewClient(c.address);
    ASSERT_TRUE(IsOk(client));
    EXPECT_EQ(client->post_url, c.post_url);
    EXPECT_EQ(client->get_url, c.get_url);
  }
}

TEST(NewClient, AddressFieldsDecoded) {
  const auto client = NewClient("http://h/?b=x+y&a=%2F1&&flag");
  ASSERT_TRUE(client.has_value());
  ASSERT_EQ(client->address_fields.size(), 3u);
  EXPECT_EQ(client->address_fields[0].key, "b");
  EXPECT_EQ(client->address_fields[0].value, "x y");
  EXPECT_EQ(client->address_fields[1].key, "a");
  EXPECT_EQ(client->address_fields[1].value, "/1");
  EXPECT_EQ(client->address_fields[2].key, "flag");
  EXPECT_EQ(client->address_fields[2].value, "");
}

TEST(NewClient, UnparsableAddress) {
  // "http:///prom" and "http:/prom" have no host, whatever libcurl makes of
  // them: "prom" is their first path segment.
  for (const char* address : {"", "127.0.0.1:9090", "http://[::1", "http://u:s3cret@[bad/",
                              "http:///prom", "http:/prom:9090", "http://u:s3cret@:9090/"}) {
    SCOPED_TRACE(address);
    const auto client = NewClient(address);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().text.rfind("parse Prometheus address: ", 0), 0u)
        << client.error().text;
    EXPECT_EQ(client.error().text.find("s3cret"), std::string::npos);
  }
}

// libcurl reads C strings: what follows a NUL must not be dropped silently,
// turning "http://h:9090\0@other" into "http://h:9090".
TEST(NewClient, AddressWithNulByte) {
  using namespace std::string_view_literals;
  const auto client = NewClient("http://127.0.0.1:9090\0@other:1/"sv);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().text, "parse Prometheus address: Malformed input to a URL function");
}

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "/"},         {"/", "/"},      {"//a//b/", "/a/b"}, {"/a/./b", "/a/b"},
      {"/a/../b", "/b"}, {"/../a", "/a"}, {"/a/b/../..", "/"}, {"/a/.../b", "/a/.../b"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(EncodeForm, KeysSortedValuesEscaped) {
  using namespace std::chrono;
  const system_clock::time_point half(seconds(1718020800) + milliseconds(500));
  const system_clock::time_point whole{seconds(1718020800)};

  const auto plain = NewClient("http://h");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(EncodeForm(*plain, "vector(6)", half), "query=vector%286%29&time=1718020800.5");
  EXPECT_EQ(EncodeForm(*plain, R"(sum(x{a="b c"}) & 1~)", whole),
            "query=sum%28x%7Ba%3D%22b+c%22%7D%29+%26+1~&time=1718020800");

  // The address's own fields join the form, sorted by key with the rest.
  const auto with_fields = NewClient("http://h/?zz=1&a=b+c&timeout=5s");
  ASSERT_TRUE(with_fields.has_value());
  EXPECT_EQ(EncodeForm(*with_fields, "up", whole),
            "a=b+c&query=up&time=1718020800&timeout=5s&zz=1");
}

}  // namespace
}  // namespace platform::prometheus
