// SHA-256 through OpenSSL's libcrypto, which the lab connection loads anyway.

#include <openssl/evp.h>

#include "support/content_digest.hpp"

namespace viduvorori {

std::expected<ContentDigest, IoError> digest_of(std::string_view bytes) {
  ContentDigest digest;
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.bytes.data(), &size, EVP_sha256(), nullptr) !=
          1 ||
      size != digest.bytes.size()) {
    return std::unexpected(IoError::with_message(ErrorKind::Other, "SHA-256 not available"));
  }
  return digest;
}

}  // namespace viduvorori
