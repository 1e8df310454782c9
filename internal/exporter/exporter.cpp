// Placeholder until delivery is built.
#include "internal/exporter/exporter.h"

namespace exporter {
platform::Status Exporter(const appconfig::ExportTarget&, const std::string&,
                          const models::KivoExport&, bool) {
  return platform::Fail("not implemented");
}
}  // namespace exporter
