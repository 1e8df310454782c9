#include "internal/appconfig/decode.h"

#include <array>

#include "internal/platform/yaml/schema.h"
#include "internal/platform/yaml/unmarshal.h"

namespace appconfig {
namespace {

namespace yaml = platform::yaml;

constexpr yaml::Field kAuthFields[] = {
    yaml::Text<&Auth::Type>("type"),
    yaml::Text<&Auth::Username>("username"),
    yaml::Text<&Auth::Password>("password"),
};
constexpr auto kAuth = yaml::Record<Auth>("appconfig.Auth", kAuthFields);

constexpr yaml::Field kExportTargetFields[] = {
    yaml::Text<&ExportTarget::Type>("type"),
    yaml::Text<&ExportTarget::Url>("url"),
    yaml::Text<&ExportTarget::Method>("method"),
    yaml::Text<&ExportTarget::Name>("name"),
    yaml::Nested<&ExportTarget::Auth>("auth", kAuth),
};
constexpr auto kExportTarget =
    yaml::Record<ExportTarget>("appconfig.ExportTarget", kExportTargetFields);

// Link and its obsolete twin QueryDepricated share keys and kinds.
template <class L>
constexpr std::array<yaml::Field, 9> LinkFields() {
  return {
      yaml::Text<&L::Cron>("cron"),
      yaml::Text<&L::Prometheus>("prometheus"),
      yaml::Text<&L::Query>("query"),
      yaml::Text<&L::Siteuuid>("siteuuid"),
      yaml::Text<&L::Linkid>("linkid"),
      yaml::Text<&L::Linktype>("linktype"),
      yaml::Text<&L::Source>("source"),
      yaml::Text<&L::Dest>("dest"),
      yaml::List<&L::ExportTargets>("exportTargets", kExportTarget),
  };
}

constexpr auto kLinkFields = LinkFields<Link>();
constexpr auto kLink = yaml::Record<Link>("appconfig.Link", kLinkFields);

constexpr auto kQueryFields = LinkFields<QueryDepricated>();
constexpr auto kQuery =
    yaml::Record<QueryDepricated>("appconfig.QueryDepricated", kQueryFields);

constexpr yaml::Field kCallStatNodeFields[] = {
    yaml::Text<&CallStatNode::Siteuuid>("siteuuid"),
    yaml::Text<&CallStatNode::Numberofactivecalls>("numberofactivecalls"),
    yaml::Text<&CallStatNode::Numberofcalls>("numberofcalls"),
    yaml::Text<&CallStatNode::Condition>("condition"),
};
constexpr auto kCallStatNode =
    yaml::Record<CallStatNode>("appconfig.CallStatNode", kCallStatNodeFields);

constexpr yaml::Field kCallStatFields[] = {
    yaml::Text<&CallStat::Cron>("cron"),
    yaml::Text<&CallStat::Prometheus>("prometheus"),
    yaml::Text<&CallStat::Source>("source"),
    yaml::List<&CallStat::ExportTargets>("exportTargets", kExportTarget),
    yaml::List<&CallStat::Nodes>("nodes", kCallStatNode),
};
constexpr auto kCallStat =
    yaml::Record<CallStat>("appconfig.CallStat", kCallStatFields);

constexpr yaml::Field kAppConfigFields[] = {
    yaml::List<&AppConfig::QueriesDepricated>("queries", kQuery),
    yaml::List<&AppConfig::Links>("links", kLink),
    yaml::List<&AppConfig::CallStats>("callStats", kCallStat),
    yaml::Text<&AppConfig::LogLevel>("logLevel"),
};
constexpr auto kAppConfig =
    yaml::Record<AppConfig>("appconfig.AppConfig", kAppConfigFields);

}  // namespace

platform::Result<AppConfig> Decode(std::string_view bytes) {
  AppConfig config;
  TRY(yaml::Unmarshal(bytes, kAppConfig, config));
  return config;
}

const platform::yaml::RecordType& Schema() { return kAppConfig.type; }

}  // namespace appconfig
