#include "internal/platform/http/basic_auth.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>

namespace platform::http {
namespace {

// EVP_EncodeBlock takes an int length; larger inputs go in pieces of whole
// 3-byte groups, which encode to the same text as one piece.
constexpr std::size_t kChunk = 3 * (std::size_t{1} << 20);

}  // namespace

std::string Base64(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');  // + the NUL it writes
  std::size_t written = 0;
  for (std::size_t i = 0; i < bytes.size(); i += kChunk) {
    const std::size_t n = std::min(kChunk, bytes.size() - i);
    written += static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                        reinterpret_cast<const unsigned char*>(bytes.data() + i), static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

std::string BasicAuth(std::string_view user, std::string_view password) {
  std::string credentials;
  credentials.reserve(user.size() + 1 + password.size());
  credentials += user;
  credentials.push_back(':');
  credentials += password;
  return "Basic " + Base64(credentials);
}

}  // namespace platform::http
