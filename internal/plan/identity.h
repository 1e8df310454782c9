// What makes a configuration entry the entry it is from one load to the
// next: its identity. The reload matches entries by it, the checker names
// repeated entries by it, and the service's metrics label every series of
// an entry with it ("entry"), so that removing, adding or moving one entry
// leaves every other entry's series as they were.
//
// The rule: the hash is MurmurHash64A (seed 0, bytes read little-endian) of
// the entry's kind and of its content field by field in the order of the
// record tables (schema.h), each text and each list with its length before
// it (seven bits a byte), so that no two contents run together into the
// same bytes. Passwords are left out (an auth password,
// and the password of a URL's user information: URLs count as the failure
// line renders them), so that a label never lets anyone test guesses of a
// password against it; a new password alone keeps an entry's identity. The
// text is the hash as 16 lower-case hex digits. Entries of one kind with
// the same hash (the same content, passwords aside) are told apart by
// their order in the file: the first has the plain text, the second gets
// "-2" after it, the third "-3", and so on. A field added to a record table
// changes the identity of every entry of that record once.
//
// Pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appconfig/config.h"
#include "internal/platform/yaml/schema.h"

namespace plan {

struct Identity {
  std::uint64_t hash = 0;
  // 1 for the first entry of its kind with this hash in file order, 2 for
  // the next, ...
  std::uint32_t ordinal = 1;

  // "0123456789abcdef", or "0123456789abcdef-2" from the second on.
  std::string Text() const;
  bool operator==(const Identity&) const = default;
};

// The hash of `record`, a record of `type`, as an entry of `kind`.
std::uint64_t ContentHash(std::string_view kind, const platform::yaml::RecordType& type,
                          const void* record);

// The identities of `links` and `stats`, in list order.
std::vector<Identity> Identities(const std::vector<appconfig::Link>& links);
std::vector<Identity> Identities(const std::vector<appconfig::CallStat>& stats);

}  // namespace plan
