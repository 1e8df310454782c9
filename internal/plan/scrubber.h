// The scrubber of one entry's lines: the last guard that takes whatever is
// left of a secret out of a line (platform/secret/secrets.h says what
// counts). Built once, when the plan is compiled, from the fields that the
// record tables (schema.h) mark: a URL field gives the credentials in its
// user information and its key-like query values, a secret field gives
// itself, and with the user field of its record the Base64 token of basic
// authorization. The proxy variables' credentials are added too. A password
// file is not read for it: what a file holds joins through `learned` when a
// delivery reads it (exporter.h), and from then on every entry's scrubber
// keeps it. Scrubbing reads no file and no variable.
//
// Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/secret/learned.h"
#include "internal/platform/secret/secrets.h"
#include "internal/platform/yaml/schema.h"

namespace plan {

class Scrubber {
 public:
  Scrubber(platform::secret::Secrets known, std::shared_ptr<const platform::secret::Learned> learned);

  // `text` with every secret of the entry, and every password learned so
  // far, replaced by "***" (platform::secret::Scrub).
  std::string Scrub(std::string_view text) const;

  // The secrets taken from the entry (and the proxy variables).
  const platform::secret::Secrets& known() const { return known_; }

 private:
  const platform::secret::Secrets known_;
  const std::shared_ptr<const platform::secret::Learned> learned_;
};

// The secrets of `record`, a record of `type`, by the marks of the record
// tables, without the proxy variables'. Pure; thread-safe.
platform::secret::Secrets SecretsOf(const platform::yaml::RecordType& type, const void* record);

}  // namespace plan
