/*
 * Serialises an export document to compact JSON by appending to a single string. ToJson reserves
 * an estimated size, then writes the link list and the call list, handing each record to its own
 * append function, which puts the members in a fixed order. Keys and punctuation are literals;
 * values go through the quoting helper, the one place where escaping happens.
 */
#include "internal/models/json.h"

#include <string_view>

#include "internal/platform/json/escape.h"

namespace models {
namespace {

using platform::json::AppendQuoted;

// `key` is a literal already in its final form ("\"siteuuid\":").
void AppendMember(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  AppendQuoted(out, value);
}

void AppendLink(std::string& out, const Statisticslink& link) {
  const auto& l = link.Linkstat;
  out += "{\"linkstat\":{";
  // The first key has no comma and the others carry theirs, so a member put before this one needs
  // the comma moved.
  AppendMember(out, "\"siteuuid\":", l.Siteuuid);
  AppendMember(out, ",\"linkid\":", l.Linkid);
  AppendMember(out, ",\"linktype\":", l.Linktype);
  AppendMember(out, ",\"source\":", l.Source);
  AppendMember(out, ",\"dest\":", l.Dest);
  AppendMember(out, ",\"condition\":", l.Condition);
  AppendMember(out, ",\"servicename\":", l.Servicename);
  out += "}}";
}

void AppendCall(std::string& out, const Statisticscall& call) {
  const auto& c = call.Callstat;
  out += "{\"callstat\":{";
  AppendMember(out, "\"siteuuid\":", c.Siteuuid);
  AppendMember(out, ",\"condition\":", c.Condition);
  // Either count can be left out without upsetting the commas, as siteuuid and condition are
  // written before them in any case.
  if (!c.Numberofactivecalls.empty()) {
    AppendMember(out, ",\"numberofactivecalls\":", c.Numberofactivecalls);
  }
  if (!c.Numberofcalls.empty()) {
    AppendMember(out, ",\"numberofcalls\":", c.Numberofcalls);
  }
  out += "}}";
}

// Room for the fixed parts plus the values as they are; escaping rarely
// grows a value, so one allocation is the usual case.
size_t EstimateSize(const KivoExport& doc) {
  size_t n = 48;
  for (const auto& link : doc.Statisticslinks) {
    const auto& l = link.Linkstat;
    // The fixed text of a link record, with quotes and separator, is 109 characters, so 120 leaves
    // a little spare.
    n += 120 + l.Siteuuid.size() + l.Linkid.size() + l.Linktype.size() +
         l.Source.size() + l.Dest.size() + l.Condition.size() +
         l.Servicename.size();
  }
  for (const auto& call : doc.Statisticscalls) {
    const auto& c = call.Callstat;
    n += 100 + c.Siteuuid.size() + c.Condition.size() +
         c.Numberofactivecalls.size() + c.Numberofcalls.size();
  }
  return n;
}

}  // namespace

std::string ToJson(const KivoExport& doc) {
  std::string out;
  out.reserve(EstimateSize(doc));
  out.push_back('{');
  // Tells the call list whether a comma is due; without links it is the first member and must not
  // start with one.
  bool first_member = true;
  if (!doc.Statisticslinks.empty()) {
    out += "\"statisticslinks\":[";
    for (size_t i = 0; i < doc.Statisticslinks.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendLink(out, doc.Statisticslinks[i]);
    }
    out.push_back(']');
    first_member = false;
  }
  if (!doc.Statisticscalls.empty()) {
    if (!first_member) out.push_back(',');
    out += "\"statisticscalls\":[";
    for (size_t i = 0; i < doc.Statisticscalls.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendCall(out, doc.Statisticscalls[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

}  // namespace models
