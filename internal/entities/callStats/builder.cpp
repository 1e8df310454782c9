/*
 * Builds the record of one site from query results that are already text; only the condition is
 * translated, the rest is copied.
 */
#include "internal/entities/callStats/builder.h"

#include "internal/platform/log/log.h"

namespace callStats {

std::string conditionMap(std::string_view value_text) {
  // The whole text must match: "2" gives "Minor", but "2.0" falls through to the message and
  // "Critical".
  if (value_text == "0") return "Critical";
  if (value_text == "2") return "Minor";
  if (value_text == "4") return "Normal";
  std::string line = "unrecognized condition: ";
  line += value_text;
  line.push_back('\n');
  platform::log::Stdout(line);
  return "Critical";
}

models::Statisticscall KivoStatBuilder(std::string_view siteuuid, std::string_view active_calls,
                                       std::string_view calls, std::string_view condition) {
  models::Statisticscall record;
  record.Callstat.Siteuuid = std::string(siteuuid);
  record.Callstat.Condition = conditionMap(condition);
  record.Callstat.Numberofactivecalls = std::string(active_calls);
  record.Callstat.Numberofcalls = std::string(calls);
  return record;
}

}  // namespace callStats
