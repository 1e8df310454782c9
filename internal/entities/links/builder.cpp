/*
 * Fills one link's statistics record from its configuration and query result, choosing the
 * condition word on the way.
 */
#include "internal/entities/links/builder.h"

namespace links {

std::string conditionMap(std::string_view value_text) {
  // The text must match exactly: "6.0" or an empty text, as after an empty query result, gives
  // "Critical".
  return value_text == "6" ? "Normal" : "Critical";
}

models::Statisticslink KivoStatBuilder(const appconfig::Link& link, std::string_view value_text,
                                       std::string_view service_name) {
  models::Statisticslink record;
  record.Linkstat.Siteuuid = link.Siteuuid;
  record.Linkstat.Linkid = link.Linkid;
  record.Linkstat.Linktype = link.Linktype;
  record.Linkstat.Source = link.Source;
  record.Linkstat.Dest = link.Dest;
  record.Linkstat.Condition = conditionMap(value_text);
  record.Linkstat.Servicename = std::string(service_name);
  return record;
}

}  // namespace links
