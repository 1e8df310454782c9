// Test helper: a configuration as text, one line per list element ("links[0]")
// and per non-empty text ("links[0].linkid=007"), in field order, so that a
// whole decoded configuration can be compared with one expected string.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/appconfig/config.h"

namespace appconfig::testing {
namespace dump_internal {

class Dumper {
 public:
  void Text(std::string_view path, std::string_view value) {
    if (value.empty()) return;
    out_ += path;
    out_ += '=';
    out_ += value;
    out_ += '\n';
  }

  template <class T, class F>
  void List(const std::string& path, const std::vector<T>& items, F each) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::string item = path + "[" + std::to_string(i) + "]";
      out_ += item;
      out_ += '\n';
      each(item + ".", items[i]);
    }
  }

  void Targets(const std::string& p, const std::vector<ExportTarget>& targets) {
    List(p + "exportTargets", targets,
         [&](const std::string& q, const ExportTarget& t) {
           Text(q + "type", t.Type);
           Text(q + "url", t.Url);
           Text(q + "method", t.Method);
           Text(q + "name", t.Name);
           Text(q + "auth.type", t.Auth.Type);
           Text(q + "auth.username", t.Auth.Username);
           Text(q + "auth.password", t.Auth.Password);
         });
  }

  template <class L>
  void LinkLike(const std::string& p, const L& l) {
    Text(p + "cron", l.Cron);
    Text(p + "prometheus", l.Prometheus);
    Text(p + "query", l.Query);
    Text(p + "siteuuid", l.Siteuuid);
    Text(p + "linkid", l.Linkid);
    Text(p + "linktype", l.Linktype);
    Text(p + "source", l.Source);
    Text(p + "dest", l.Dest);
    Targets(p, l.ExportTargets);
  }

  std::string Run(const AppConfig& c) {
    List("queries", c.QueriesDepricated,
         [&](const std::string& p, const QueryDepricated& q) { LinkLike(p, q); });
    List("links", c.Links,
         [&](const std::string& p, const Link& l) { LinkLike(p, l); });
    List("callStats", c.CallStats, [&](const std::string& p, const CallStat& s) {
      Text(p + "cron", s.Cron);
      Text(p + "prometheus", s.Prometheus);
      Text(p + "source", s.Source);
      Targets(p, s.ExportTargets);
      List(p + "nodes", s.Nodes,
           [&](const std::string& q, const CallStatNode& n) {
             Text(q + "siteuuid", n.Siteuuid);
             Text(q + "numberofactivecalls", n.Numberofactivecalls);
             Text(q + "numberofcalls", n.Numberofcalls);
             Text(q + "condition", n.Condition);
           });
    });
    Text("logLevel", c.LogLevel);
    return out_;
  }

 private:
  std::string out_;
};

}  // namespace dump_internal

inline std::string Dump(const AppConfig& config) {
  return dump_internal::Dumper().Run(config);
}

}  // namespace appconfig::testing
