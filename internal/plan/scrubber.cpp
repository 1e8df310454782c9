/*
 * Gathers the secrets of a configuration record and masks them in text. SecretsOf starts an empty
 * set and Collect fills it by walking the record's field table, descending into nested records and
 * lists. A Scrubber then keeps the finished set unchanged and asks for the learned passwords anew
 * at each Scrub.
 */
#include "internal/plan/scrubber.h"

#include <utility>
#include <vector>

#include "internal/platform/yaml/schema.h"

namespace plan {
namespace {

namespace yaml = platform::yaml;

void Collect(platform::secret::Secrets& secrets, const yaml::RecordType& type, const void* record) {
  // Both are local to one call, so a nested record's password pairs only with a user of that same
  // record. They are used after the loop, so the table may list the two fields in either order.
  const std::string* user = nullptr;
  const std::string* secret = nullptr;
  for (const yaml::Field& field : type.fields) {
    const void* value = field.In(record);
    switch (field.kind) {
      case yaml::FieldKind::kText: {
        const auto& text = *static_cast<const std::string*>(value);
        switch (field.shown) {
          case yaml::Shown::kAsWritten: break;
          case yaml::Shown::kSecretFile: break;  // joins when read (learned)
          case yaml::Shown::kUrl: secrets.AddUrl(text); break;
          case yaml::Shown::kUser: user = &text; break;
          case yaml::Shown::kSecret: secret = &text; break;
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
        // A null from Held leaves nothing to descend into, so the field adds no secrets.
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
}

}  // namespace

Scrubber::Scrubber(platform::secret::Secrets known,
                   std::shared_ptr<const platform::secret::Learned> learned)
    : known_(std::move(known)), learned_(std::move(learned)) {}

std::string Scrubber::Scrub(std::string_view text) const {
  const std::shared_ptr<const platform::secret::Secrets> learned =
      learned_ != nullptr ? learned_->Forms() : nullptr;
  if (learned == nullptr || learned->empty()) return known_.Scrub(text);
  // Merges into a copy, since known_ is const and may be in use by other threads; the early return
  // above spares that copy while nothing has been learned.
  platform::secret::Secrets all = known_;
  all.Add(*learned);
  return all.Scrub(text);
}

platform::secret::Secrets SecretsOf(const yaml::RecordType& type, const void* record) {
  platform::secret::Secrets secrets;
  Collect(secrets, type, record);
  return secrets;
}

}  // namespace plan
