// trust_test_ca_windows PEM-FILE [SERVER-PEM-FILE]: adds the PEM certificate to the current
// user's and the machine's Root store, so that WinHTTP trusts the test CA; with a server
// certificate, then checks it as WinHTTP does (chain and SSL policy for "localhost"), so that
// a certificate the tests' TLS connections would reject fails here, with the reason. For the
// Wine prefix of the tests only: never run it on a real system.

#include <windows.h>
// after windows.h
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The DER form of the first certificate in a PEM file, or an empty vector.
std::vector<BYTE> read_pem_certificate(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return {};
  }
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr)) {
    std::fprintf(stderr, "%s holds no PEM certificate (error %lu)\n", path, GetLastError());
    return {};
  }
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                       der.data(), &size, nullptr, nullptr);
  der.resize(size);
  return der;
}

// Whether the server certificate chains to a trusted root and passes the SSL policy for
// "localhost"; says why not on standard error.
bool server_certificate_trusted(const char* path, const std::vector<BYTE>& der) {
  PCCERT_CONTEXT cert =
      CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (cert == nullptr) {
    std::fprintf(stderr, "%s: not a certificate (error %lu)\n", path, GetLastError());
    return false;
  }
  CERT_CHAIN_PARA chain_para{};
  chain_para.cbSize = sizeof(chain_para);
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  bool trusted = false;
  if (!CertGetCertificateChain(nullptr, cert, nullptr, nullptr, &chain_para, 0, nullptr, &chain)) {
    std::fprintf(stderr, "%s: no chain (error %lu)\n", path, GetLastError());
  } else {
    wchar_t server_name[] = L"localhost";
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof(ssl);
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = server_name;
    CERT_CHAIN_POLICY_PARA policy_para{};
    policy_para.cbSize = sizeof(policy_para);
    policy_para.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy_para, &status)) {
      std::fprintf(stderr, "%s: the SSL policy could not be checked (error %lu)\n", path,
                   GetLastError());
    } else if (status.dwError != 0) {
      std::fprintf(stderr, "%s is not trusted: policy error 0x%08lx, chain error status 0x%08lx\n",
                   path, status.dwError, chain->TrustStatus.dwErrorStatus);
    } else {
      trusted = true;
    }
    CertFreeCertificateChain(chain);
  }
  CertFreeCertificateContext(cert);
  return trusted;
}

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
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: trust_test_ca_windows PEM-FILE [SERVER-PEM-FILE]\n");
    return 2;
  }
  std::vector<BYTE> der = read_pem_certificate(argv[1]);
  if (der.empty()) return 1;
  bool user = add_to_root_store(CERT_SYSTEM_STORE_CURRENT_USER, der);
  bool machine = add_to_root_store(CERT_SYSTEM_STORE_LOCAL_MACHINE, der);
  if (!user && !machine) {
    std::fprintf(stderr, "cannot add the certificate to a Root store (error %lu)\n",
                 GetLastError());
    return 1;
  }
  std::printf("trusted %s (user store: %s, machine store: %s)\n", argv[1], user ? "yes" : "no",
              machine ? "yes" : "no");
  if (argc == 3) {
    std::vector<BYTE> server = read_pem_certificate(argv[2]);
    if (server.empty() || !server_certificate_trusted(argv[2], server)) return 1;
    std::printf("%s is trusted for localhost\n", argv[2]);
  }
  return 0;
}
