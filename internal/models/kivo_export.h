// The export document and its two kinds of record. Plain data: the workers
// fill the fields, `ToJson` (json.h) gives the exact text that is sent.
#pragma once

#include <string>
#include <vector>

namespace models {

struct Statisticslink {
  struct LinkstatRecord {
    std::string Siteuuid;
    std::string Linkid;
    std::string Linktype;
    std::string Source;
    std::string Dest;
    std::string Condition;
    std::string Servicename;
  };
  LinkstatRecord Linkstat;
};

struct Statisticscall {
  struct CallstatRecord {
    std::string Siteuuid;
    std::string Condition;
    std::string Numberofactivecalls;  // left out of the JSON when empty
    std::string Numberofcalls;        // left out of the JSON when empty
  };
  CallstatRecord Callstat;
};

struct KivoExport {
  std::vector<Statisticslink> Statisticslinks;  // left out when empty
  std::vector<Statisticscall> Statisticscalls;  // left out when empty
};

}  // namespace models
