// The configuration records as tables (platform/yaml/schema.h): which key
// fills which field, in declaration order, and which texts must not be
// shown. The decoder, the rendering of a job for the run-failure line, the
// secrets its lines are scrubbed of and the tests' dump all walk these
// tables, so a field is added here and nowhere else. Constant; thread-safe.
#pragma once

#include "internal/appconfig/config.h"
#include "internal/platform/yaml/schema.h"

namespace appconfig::records {

namespace yaml = platform::yaml;

// Collect in secrets.cpp pairs the kUser text with the kSecret and kSecretFile texts of the same
// record. It keeps one of each, so a second field with the same role would displace the first.
inline constexpr yaml::Field kAuthFields[] = {
    yaml::Text<&Auth::Type>("type"),
    yaml::Text<&Auth::Username>("username", yaml::Shown::kUser),
    yaml::Text<&Auth::Password>("password", yaml::Shown::kSecret),
    yaml::Text<&Auth::PasswordFile>("passwordFile", yaml::Shown::kSecretFile),
};
// Being inline, each record object is one object in the whole program. Place in load.cpp relies on
// this when it recognises a record by the address of its type.
inline constexpr auto kAuth = yaml::Record<Auth>("appconfig.Auth", kAuthFields);

// The order here is the order in rendered lines. A nested record's table has to be defined above
// its user, hence kAuth before this one.
inline constexpr yaml::Field kExportTargetFields[] = {
    yaml::Text<&ExportTarget::Type>("type"),
    yaml::Text<&ExportTarget::Url>("url", yaml::Shown::kUrl),
    yaml::Text<&ExportTarget::Method>("method"),
    yaml::Text<&ExportTarget::Name>("name"),
    yaml::Nested<&ExportTarget::Auth>("auth", kAuth),
    yaml::Text<&ExportTarget::Timeout>("timeout", yaml::Shown::kAsWritten, yaml::WhenEmpty::kHidden),
};
inline constexpr auto kExportTarget =
    yaml::Record<ExportTarget>("appconfig.ExportTarget", kExportTargetFields);

// kQueryDepricated below uses this table too, so a key added here is also known inside "queries"
// entries.
inline constexpr yaml::Field kLinkFields[] = {
    yaml::Text<&Link::Cron>("cron"),
    yaml::Text<&Link::Prometheus>("prometheus", yaml::Shown::kUrl),
    yaml::Text<&Link::Query>("query"),
    yaml::Text<&Link::Siteuuid>("siteuuid"),
    yaml::Text<&Link::Linkid>("linkid"),
    yaml::Text<&Link::Linktype>("linktype"),
    yaml::Text<&Link::Source>("source"),
    yaml::Text<&Link::Dest>("dest"),
    yaml::List<&Link::ExportTargets>("exportTargets", kExportTarget),
};
inline constexpr auto kLink = yaml::Record<Link>("appconfig.Link", kLinkFields);
// The same fields under the obsolete name.
inline constexpr auto kQueryDepricated =
    yaml::Record<QueryDepricated>("appconfig.QueryDepricated", kLinkFields);

// All four are plain texts: they render as written and add nothing to the collected secrets.
inline constexpr yaml::Field kCallStatNodeFields[] = {
    yaml::Text<&CallStatNode::Siteuuid>("siteuuid"),
    yaml::Text<&CallStatNode::Numberofactivecalls>("numberofactivecalls"),
    yaml::Text<&CallStatNode::Numberofcalls>("numberofcalls"),
    yaml::Text<&CallStatNode::Condition>("condition"),
};
inline constexpr auto kCallStatNode =
    yaml::Record<CallStatNode>("appconfig.CallStatNode", kCallStatNodeFields);

inline constexpr yaml::Field kCallStatFields[] = {
    yaml::Text<&CallStat::Cron>("cron"),
    yaml::Text<&CallStat::Prometheus>("prometheus", yaml::Shown::kUrl),
    yaml::Text<&CallStat::Source>("source"),
    yaml::List<&CallStat::ExportTargets>("exportTargets", kExportTarget),
    yaml::List<&CallStat::Nodes>("nodes", kCallStatNode),
};
inline constexpr auto kCallStat = yaml::Record<CallStat>("appconfig.CallStat", kCallStatFields);

// The kUrl mark applies to each endpoint in the list: rendering would mask them one by one, and
// Collect hands each to AddUrl.
inline constexpr yaml::Field kLeaderElectionFields[] = {
    yaml::Texts<&LeaderElection::Endpoints>("endpoints", yaml::Shown::kUrl),
    yaml::Text<&LeaderElection::Key>("key"),
    yaml::Text<&LeaderElection::Ttl>("ttl"),
};
// Misfit is passed apart from the field table, so walks over the fields pass it by.
inline constexpr auto kLeaderElection =
    yaml::Section<&LeaderElection::Misfit>("appconfig.LeaderElection", kLeaderElectionFields);

// "queries" has to stay listed although entries under it are refused. Without it the key would
// count as unknown and be ignored, and the service would start without those jobs instead of
// asking for the rename. "leaderElection" is optional: when absent, Run skips CheckElection.
inline constexpr yaml::Field kAppConfigFields[] = {
    yaml::List<&AppConfig::QueriesDepricated>("queries", kQueryDepricated),
    yaml::List<&AppConfig::Links>("links", kLink),
    yaml::List<&AppConfig::CallStats>("callStats", kCallStat),
    yaml::Text<&AppConfig::LogLevel>("logLevel"),
    yaml::Optional<&AppConfig::LeaderElection>("leaderElection", kLeaderElection),
};
// Place in load.cpp has no case for this type and reaches "at the top level" by elimination. A new
// record type needs its own case there, or findings inside it will claim to be at the top level.
inline constexpr auto kAppConfig = yaml::Record<AppConfig>("appconfig.AppConfig", kAppConfigFields);

}  // namespace appconfig::records
