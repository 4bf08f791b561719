// SHA-256 through the system's CNG (bcrypt.dll).

#include <windows.h>
// after windows.h
#include <bcrypt.h>

#include <algorithm>
#include <limits>
#include <string>

#include "support/content_digest.hpp"

namespace viduvorori {
namespace {

// Turns each failing NTSTATUS into an IoError of kind Other whose message carries the status as an
// unsigned decimal number.
IoError status_error(NTSTATUS status) {
  return IoError::with_message(ErrorKind::Other,
                               "SHA-256 not available (NTSTATUS " +
                                   std::to_string(static_cast<unsigned long>(status)) + ")");
}

// The algorithm and hash objects of CNG, each closed by its owner.
class Algorithm {
 public:
  ~Algorithm() {
    if (handle_ != nullptr) BCryptCloseAlgorithmProvider(handle_, 0);
  }
  // Hands out the address of the handle for the open call to fill in; the destructor then closes
  // whatever was written there, so an early return after a later failed step still releases it.
  BCRYPT_ALG_HANDLE* out() { return &handle_; }
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

class Hash {
 public:
  ~Hash() {
    if (handle_ != nullptr) BCryptDestroyHash(handle_);
  }
  // Same pattern as Algorithm: the handle CNG writes through this pointer is destroyed with the
  // owner on every return path.
  BCRYPT_HASH_HANDLE* out() { return &handle_; }
  BCRYPT_HASH_HANDLE get() const { return handle_; }

 private:
  BCRYPT_HASH_HANDLE handle_ = nullptr;
};

}  // namespace

std::expected<ContentDigest, IoError> system_digest_of(std::string_view bytes) {
  // Declared before the hash, so it is destroyed after it: the hash object is released before the
  // provider it was created from.
  Algorithm algorithm;
  NTSTATUS status =
      BCryptOpenAlgorithmProvider(algorithm.out(), BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) return std::unexpected(status_error(status));
  Hash hash;
  status = BCryptCreateHash(algorithm.get(), hash.out(), nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) return std::unexpected(status_error(status));
  // BCryptHashData takes at most 4 GiB at a time.
  constexpr std::size_t kChunk = std::numeric_limits<ULONG>::max();
  // Feeds the input in chunks of at most ULONG's maximum. An empty input runs no iteration and
  // finishes the hash of nothing. For 5 GiB (5368709120 bytes) on a 64-bit build the loop makes
  // one call of 4294967295 bytes and then one of 1073741825.
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const std::size_t size = std::min(kChunk, bytes.size() - at);
    // The const_cast only matches the non-const PUCHAR parameter type.
    status =
        BCryptHashData(hash.get(), reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + at)),
                       static_cast<ULONG>(size), 0);
    if (!BCRYPT_SUCCESS(status)) return std::unexpected(status_error(status));
  }
  ContentDigest digest;
  // The output buffer is exactly the 32 bytes of a SHA-256 digest.
  status =
      BCryptFinishHash(hash.get(), digest.bytes.data(), static_cast<ULONG>(digest.bytes.size()), 0);
  if (!BCRYPT_SUCCESS(status)) return std::unexpected(status_error(status));
  return digest;
}

}  // namespace viduvorori
