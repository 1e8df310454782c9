/*
 * Builds the text of a Link or CallStat in the form {Name:value Name:value}, with the nested
 * helpers appending to the one string that Render returns. Addresses go through MaskUrlPassword
 * and target passwords are replaced whole. Other values are copied as they stand, without quotes
 * or escapes, so a space or brace inside one looks like part of the layout.
 */
#include "cmd/svc/render.h"

#include <vector>

#include "internal/platform/http/url.h"

namespace svc {
namespace {

constexpr std::string_view kMask = "********";

// One space goes before each item but the first: two items give [a b], and an empty list gives [].
template <class T, class AppendOne>
void AppendList(std::string& out, const std::vector<T>& items, AppendOne append_one) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    append_one(out, items[i]);
  }
  out.push_back(']');
}

void AppendTarget(std::string& out, const appconfig::ExportTarget& t) {
  out += "{Type:";
  out += t.Type;
  out += " Url:";
  out += MaskUrlPassword(t.Url);
  out += " Method:";
  out += t.Method;
  out += " Name:";
  out += t.Name;
  out += " Auth:{Type:";
  out += t.Auth.Type;
  out += " Username:";
  out += t.Auth.Username;
  out += " Password:";
  // The password itself is never read here: an empty one shows the same mask, so neither its
  // length nor its presence can be told.
  out += kMask;
  out += "}}";
}

void AppendNode(std::string& out, const appconfig::CallStatNode& n) {
  out += "{Siteuuid:";
  out += n.Siteuuid;
  out += " Numberofactivecalls:";
  out += n.Numberofactivecalls;
  out += " Numberofcalls:";
  out += n.Numberofcalls;
  out += " Condition:";
  out += n.Condition;
  out.push_back('}');
}

}  // namespace

std::string MaskUrlPassword(std::string_view url) {
  return platform::http::MaskUrl(url, kMask);
}

std::string Render(const appconfig::Link& link) {
  std::string out = "{Cron:";
  out += link.Cron;
  out += " Prometheus:";
  out += MaskUrlPassword(link.Prometheus);
  out += " Query:";
  out += link.Query;
  out += " Siteuuid:";
  out += link.Siteuuid;
  out += " Linkid:";
  out += link.Linkid;
  out += " Linktype:";
  out += link.Linktype;
  out += " Source:";
  out += link.Source;
  out += " Dest:";
  out += link.Dest;
  out += " ExportTargets:";
  AppendList(out, link.ExportTargets, AppendTarget);
  out.push_back('}');
  return out;
}

std::string Render(const appconfig::CallStat& stat) {
  std::string out = "{Cron:";
  out += stat.Cron;
  out += " Prometheus:";
  out += MaskUrlPassword(stat.Prometheus);
  out += " Source:";
  out += stat.Source;
  out += " ExportTargets:";
  AppendList(out, stat.ExportTargets, AppendTarget);
  out += " Nodes:";
  // With no targets and one node the text ends in "ExportTargets:[] Nodes:[{...}]}".
  AppendList(out, stat.Nodes, AppendNode);
  out.push_back('}');
  return out;
}

}  // namespace svc
