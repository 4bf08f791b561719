// trust_test_ca_windows PEM-FILE: adds the PEM certificate to the current user's and the
// machine's Root store, so that WinHTTP trusts the test CA. For the Wine prefix of the tests
// only: never run it on a real system.

#include <windows.h>
// after windows.h
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool add_to_root_store(DWORD location, const std::vector<BYTE>& der) {
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, L"Root");
  if (store == nullptr) return false;
  bool added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                static_cast<DWORD>(der.size()),
                                                CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != FALSE;
  CertCloseStore(store, 0);
  return added;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trust_test_ca_windows PEM-FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr)) {
    std::fprintf(stderr, "%s holds no PEM certificate (error %lu)\n", argv[1], GetLastError());
    return 1;
  }
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                       der.data(), &size, nullptr, nullptr);
  der.resize(size);
  bool user = add_to_root_store(CERT_SYSTEM_STORE_CURRENT_USER, der);
  bool machine = add_to_root_store(CERT_SYSTEM_STORE_LOCAL_MACHINE, der);
  if (!user && !machine) {
    std::fprintf(stderr, "cannot add the certificate to a Root store (error %lu)\n",
                 GetLastError());
    return 1;
  }
  std::printf("trusted %s (user store: %s, machine store: %s)\n", argv[1], user ? "yes" : "no",
              machine ? "yes" : "no");
  return 0;
}
