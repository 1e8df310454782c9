/*
 * Reads the leaderElection section straight from the parsed YAML nodes and then judges it, in two
 * separate steps. DecodeLeaderElection finds the section among the root's keys and hands its value
 * to Section, which copies the texts through Text and fails on a wrong shape. CheckLeaderElection
 * takes that record and gives the election's settings or the first cause against them. The nodes
 * lie in one flat array and are walked by index, with aliases followed through Target.
 */
#include "internal/appconfig/leader_election.h"

#include <string>
#include <utility>

#include "internal/platform/cron/parse.h"
#include "internal/platform/http/client.h"
#include "internal/platform/http/url.h"
#include "internal/platform/text/quote.h"
#include "internal/platform/yaml/document.h"
#include "internal/platform/yaml/resolve.h"

namespace appconfig {
namespace {

namespace yaml = platform::yaml;
using platform::Fail;

constexpr std::string_view kSection = "leaderElection";

// Follows an alias to the node it stands for and gives other nodes back unchanged. Use the result
// to read a kind or value, but step through a mapping from the index before resolving, since the
// target lies elsewhere in the array.
std::uint32_t Target(const yaml::Document& doc, std::uint32_t i) {
  return doc.nodes[i].kind == yaml::NodeKind::kAlias ? doc.nodes[i].target : i;
}

std::unexpected<platform::Error> Wrong(const yaml::Node& node, std::string_view what) {
  return Fail(std::string(kSection) + ": line " + std::to_string(node.line) + ": " +
              std::string(what));
}

// A text field: any scalar as written, null as "".
platform::Status Text(const yaml::Document& doc, std::uint32_t i, std::string_view field,
                      std::string& out) {
  const yaml::Node& node = doc.nodes[Target(doc, i)];
  // The line reported is that of the resolved node, so for an alias it is where the anchored value
  // stands.
  if (node.kind != yaml::NodeKind::kScalar) return Wrong(node, std::string(field) + " must be a text");
  out = yaml::IsNull(doc, node) ? std::string() : std::string(doc.Value(node));
  return {};
}

// `at` must already be resolved through Target, because the first key is taken from the node right
// after it. A null section leaves `out` empty and succeeds here; CheckLeaderElection then refuses
// it for having no endpoint.
platform::Status Section(const yaml::Document& doc, std::uint32_t at, LeaderElection& out) {
  const yaml::Node& node = doc.nodes[at];
  if (yaml::IsNull(doc, node)) return {};
  if (node.kind != yaml::NodeKind::kMapping) {
    return Wrong(node, std::string(kSection) + " must be a mapping");
  }
  for (std::uint32_t k = at + 1; k < node.end;) {
    // A node's `end` is the index just past its subtree. With a key at 1 and a list at 2 holding
    // items 3 and 4, the key ends at 2, where the value starts, and the list ends at 5, where the
    // next key starts.
    const std::uint32_t v = doc.nodes[k].end;
    const std::uint32_t next = doc.nodes[v].end;
    const yaml::Node& key = doc.nodes[Target(doc, k)];
    // A key that is not a scalar gets the empty name, matches no field and is skipped like an
    // unknown key.
    const std::string_view name = key.kind == yaml::NodeKind::kScalar ? doc.Value(key) : "";
    if (name == "key") {
      TRY(Text(doc, v, name, out.Key));
    } else if (name == "ttl") {
      TRY(Text(doc, v, name, out.Ttl));
    } else if (name == "endpoints") {
      const std::uint32_t list = Target(doc, v);
      const yaml::Node& seq = doc.nodes[list];
      // A repeated "endpoints" key replaces the earlier list instead of adding to it.
      out.Endpoints.clear();
      if (!yaml::IsNull(doc, seq)) {
        if (seq.kind != yaml::NodeKind::kSequence) return Wrong(seq, "endpoints must be a list of URLs");
        for (std::uint32_t i = list + 1; i < seq.end; i = doc.nodes[i].end) {
          TRY(Text(doc, i, "an endpoint", out.Endpoints.emplace_back()));
        }
      }
    }
    k = next;
  }
  return {};
}

// The endpoint as the base of the gateway's paths, without a trailing "/".
platform::Result<std::string> Endpoint(const std::string& text) {
  const std::string shown = platform::text::Quote(platform::http::DisplayUrl(text));
  auto url = platform::http::ParseUrlWithHost(text);
  if (!url) return Fail("leaderElection: endpoint " + shown + " does not parse: " + url.error().text);
  if (url->scheme != "http" && url->scheme != "https") {
    return Fail("leaderElection: endpoint " + shown + " does not parse: scheme is not http or https");
  }
  // The parsed path is "/" when none is written, so a bare host and port passes.
  if (url->path != "/" || !url->query.empty() || text.find('#') != std::string::npos) {
    return Fail("leaderElection: endpoint " + shown +
                " does not parse: an endpoint has no path, query or fragment");
  }
  std::string base = text;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

}  // namespace

platform::Result<std::optional<LeaderElection>> DecodeLeaderElection(const yaml::Document& doc,
                                                                 std::uint32_t* section_line) {
  // Must come before Target, which reads node 0.
  if (doc.nodes.empty()) return std::nullopt;
  const std::uint32_t root = Target(doc, 0);
  const yaml::Node& top = doc.nodes[root];
  if (top.kind != yaml::NodeKind::kMapping) return std::nullopt;
  std::optional<LeaderElection> found;
  // As elsewhere in the file, a repeated key decodes again: the last wins.
  for (std::uint32_t k = root + 1; k < top.end;) {
    const std::uint32_t v = doc.nodes[k].end;
    const std::uint32_t next = doc.nodes[v].end;
    const yaml::Node& key = doc.nodes[Target(doc, k)];
    if (key.kind == yaml::NodeKind::kScalar && doc.Value(key) == kSection) {
      // Starts from a fresh record, so a repeated section inherits no fields from the one before.
      found.emplace();
      found->Line = key.line;
      if (section_line != nullptr) *section_line = key.line;
      TRY(Section(doc, Target(doc, v), *found));
    }
    k = next;
  }
  return found;
}

platform::Result<platform::election::Settings> CheckLeaderElection(const LeaderElection& section) {
  platform::election::Settings settings;
  if (section.Endpoints.empty()) return Fail("leaderElection: no endpoint");
  for (const std::string& endpoint : section.Endpoints) {
    settings.endpoints.push_back(TRY(Endpoint(endpoint)));
  }
  if (section.Key.empty()) return Fail("leaderElection: empty key");
  settings.key = section.Key;
  settings.ttl = kDefaultLeaderTtl;
  if (!section.Ttl.empty()) {
    auto ttl = platform::cron::ParseDuration(section.Ttl);
    if (!ttl) {
      return Fail("leaderElection: ttl " + platform::text::Quote(section.Ttl) + " does not parse: " + ttl.error().text);
    }
    // The limit applies to the ttl as written, before rounding up: 1.5s fails, while 2.5s is kept
    // as 3s.
    if (*ttl < kLeastLeaderTtl) return Fail("leaderElection: ttl " + platform::text::Quote(section.Ttl) + " is under 2s");
    settings.ttl = std::chrono::ceil<std::chrono::seconds>(*ttl);
  }
  return settings;
}

}  // namespace appconfig
