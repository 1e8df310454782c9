// Delivery of one export document to one export target.
#pragma once

#include <string>

#include "internal/appconfig/config.h"
#include "internal/models/kivo_export.h"
#include "internal/platform/error/result.h"

namespace exporter {

// Sends `doc` as JSON to `url` for `target` (or, with `debug`, only logs it at
// debug level). Succeeds only on status 200; every failure comes back as an
// error whose text is the one the run reports. A rejected document's JSON
// text is printed on standard output. Thread-safe; blocks until the exchange
// is over.
[[nodiscard]] platform::Status Exporter(const appconfig::ExportTarget& target,
                                        const std::string& url,
                                        const models::KivoExport& doc,
                                        bool debug);

}  // namespace exporter
