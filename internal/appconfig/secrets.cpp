/*
 * Gathers the secrets of a link, a call stat or a whole configuration, so that output can be
 * scrubbed of them. Each overload starts the same recursive walk at its own record table, and Of
 * then adds what belongs to the process instead of the record. The walk reads password files from
 * disk, so a call costs file reads, and relative paths should have been resolved beforehand.
 */
#include "internal/appconfig/secrets.h"

#include <string>

#include "internal/appconfig/password_file.h"
#include "internal/appconfig/schema.h"

namespace appconfig {
namespace {

namespace yaml = platform::yaml;
using Kept = platform::secret::Secrets;

void Collect(Kept& secrets, const yaml::RecordType& type, const void* record) {
  // These point into the record and are local to one call, so a user name is never paired with
  // another record's password. They are used only after the loop, which keeps the pairing
  // independent of field order.
  const std::string* user = nullptr;
  const std::string* secret = nullptr;
  const std::string* secret_file = nullptr;
  for (const yaml::Field& field : type.fields) {
    const void* value = field.In(record);
    switch (field.kind) {
      case yaml::FieldKind::kText: {
        const auto& text = *static_cast<const std::string*>(value);
        switch (field.shown) {
          case yaml::Shown::kAsWritten: break;
          case yaml::Shown::kUrl: secrets.AddUrl(text); break;
          case yaml::Shown::kUser: user = &text; break;
          case yaml::Shown::kSecret: secret = &text; break;
          case yaml::Shown::kSecretFile: secret_file = &text; break;
        }
        break;
      }
      case yaml::FieldKind::kTexts:
        // Lists of texts hold URLs or plain texts, never a record's secret.
        if (field.shown == yaml::Shown::kUrl) {
          for (const std::string& text : *static_cast<const std::vector<std::string>*>(value)) {
            secrets.AddUrl(text);
          }
        }
        break;
      case yaml::FieldKind::kRecord:
      case yaml::FieldKind::kOptional:
        // Held may return null, as for a configuration without a "leaderElection" section; there
        // is then nothing to descend into.
        if (const void* held = field.Held(record)) Collect(secrets, *field.type, held);
        break;
      case yaml::FieldKind::kList:
        for (std::size_t i = 0; i < field.type->list_size(value); ++i) {
          Collect(secrets, *field.type, field.type->list_item(value, i));
        }
        break;
    }
  }
  // Whatever the auth type says: a configured password is never shown.
  if (secret != nullptr) secrets.AddBasicAuth(user != nullptr ? *user : std::string(), *secret);
  // What the file holds now; what it held before, the process learned when
  // it was read (AddLearned).
  if (secret_file != nullptr && !secret_file->empty()) {
    // A file that cannot be read adds nothing and reports nothing here; the failure text is
    // dropped.
    if (auto password = ReadPasswordFile(*secret_file)) {
      secrets.AddBasicAuth(user != nullptr ? *user : std::string(), *password);
    }
  }
}

// R ties the table to the record while both types are still known. Collect sees only a void
// pointer and could not notice a mismatch.
template <class R>
Kept Of(const yaml::RecordSchema<R>& schema, const R& record) {
  Kept secrets;
  Collect(secrets, schema.type, &record);
  secrets.AddProxyEnvironment();
  secrets.AddLearned();
  return secrets;
}

}  // namespace

platform::secret::Secrets Secrets(const Link& link) { return Of(records::kLink, link); }
platform::secret::Secrets Secrets(const CallStat& stat) { return Of(records::kCallStat, stat); }
platform::secret::Secrets Secrets(const AppConfig& config) { return Of(records::kAppConfig, config); }

}  // namespace appconfig
