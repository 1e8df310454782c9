// Configuration records for tests of the jobs, filled with fixed values so
// that each test names only what it is about.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/appconfig/config.h"

namespace testsupport {

// An export target of the one kind there is: http, to the recipient kivo.
inline appconfig::ExportTarget KivoTarget(std::string url, std::string method = "post") {
  appconfig::ExportTarget t;
  t.Type = "http";
  t.Name = "kivo";
  t.Method = std::move(method);
  t.Url = std::move(url);
  return t;
}

// A link job run every second, for link trunk-a (sip, edge-1 to core-1) at
// site 0d5b7c1e.
inline appconfig::Link MakeLink(std::string prometheus, std::string query,
                                std::vector<appconfig::ExportTarget> targets) {
  appconfig::Link link;
  link.Cron = "* * * * * *";
  link.Prometheus = std::move(prometheus);
  link.Query = std::move(query);
  link.Siteuuid = "0d5b7c1e";
  link.Linkid = "trunk-a";
  link.Linktype = "sip";
  link.Source = "edge-1";
  link.Dest = "core-1";
  link.ExportTargets = std::move(targets);
  return link;
}

inline appconfig::CallStatNode Node(std::string site, std::string active, std::string calls,
                                    std::string condition) {
  return appconfig::CallStatNode{std::move(site), std::move(active), std::move(calls),
                                 std::move(condition)};
}

// A call-statistics job run every second, with source calls-1.
inline appconfig::CallStat MakeStat(std::string prometheus,
                                    std::vector<appconfig::CallStatNode> nodes,
                                    std::vector<appconfig::ExportTarget> targets) {
  appconfig::CallStat stat;
  stat.Cron = "* * * * * *";
  stat.Prometheus = std::move(prometheus);
  stat.Source = "calls-1";
  stat.Nodes = std::move(nodes);
  stat.ExportTargets = std::move(targets);
  return stat;
}

}  // namespace testsupport
