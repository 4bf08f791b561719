// SHA-256 through OpenSSL's libcrypto, opened at the first digest rather than linked: a start
// that handles no GDT file (--dump-config, --check, an empty directory) maps none of it, as
// with the program's modules (program_module.hpp). The HTTP module's TLS stack brings the
// same library.

#include <dlfcn.h>
#include <openssl/evp.h>

#include <mutex>
#include <string>

#include "support/content_digest.hpp"

namespace viduvorori {
namespace {

constexpr const char* kLibrary = "libcrypto.so.3";

struct Crypto {
  decltype(&EVP_Digest) digest = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
  std::string error;  // why the library could not be had
};

const Crypto& crypto() {
  static const Crypto loaded = [] {
    Crypto crypto;
    // Never closed: it stays for the rest of the process, like a linked library.
    void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = ::dlerror();
      crypto.error = why != nullptr ? why : kLibrary;
      return crypto;
    }
    crypto.digest = reinterpret_cast<decltype(&EVP_Digest)>(::dlsym(library, "EVP_Digest"));
    crypto.sha256 = reinterpret_cast<decltype(&EVP_sha256)>(::dlsym(library, "EVP_sha256"));
    if (crypto.digest == nullptr || crypto.sha256 == nullptr) {
      crypto.error = std::string(kLibrary) + " has no EVP_Digest or EVP_sha256";
    }
    return crypto;
  }();
  return loaded;
}

}  // namespace

std::expected<ContentDigest, IoError> system_digest_of(std::string_view bytes) {
  const Crypto& library = crypto();
  if (!library.error.empty()) {
    return std::unexpected(IoError::with_message(ErrorKind::Other, library.error));
  }
  ContentDigest digest;
  unsigned int size = 0;
  if (library.digest(bytes.data(), bytes.size(), digest.bytes.data(), &size, library.sha256(),
                     nullptr) != 1 ||
      size != digest.bytes.size()) {
    return std::unexpected(IoError::with_message(ErrorKind::Other, "SHA-256 failed"));
  }
  return digest;
}

}  // namespace viduvorori
