// Compiled into each executable with VIDUVORORI_LAB_BASE_URL and VIDUVORORI_LAB_CA_BUNDLE
// defined as string literals, and optionally VIDUVORORI_PRINT_WAIT_MS as a number. A test
// build may also define VIDUVORORI_LAB_URL_FROM_ENV, the name of an environment variable that
// moves the lab service (each whole-program test module has a simulator on a port of its own),
// and VIDUVORORI_DIGEST_FAULT_FROM_ENV, the name of one that takes the hash away; a practice's
// build never does.

#include "labclient/build_constants.hpp"

#include <cstdlib>

#ifndef VIDUVORORI_LAB_BASE_URL
#error "VIDUVORORI_LAB_BASE_URL must be defined"
#endif
#ifndef VIDUVORORI_LAB_CA_BUNDLE
#error "VIDUVORORI_LAB_CA_BUNDLE must be defined"
#endif

namespace viduvorori {

std::string_view lab_base_url() {
#ifdef VIDUVORORI_LAB_URL_FROM_ENV
  const char* moved = std::getenv(VIDUVORORI_LAB_URL_FROM_ENV);
  if (moved != nullptr && *moved != '\0') return moved;
#endif
  return VIDUVORORI_LAB_BASE_URL;
}

std::string_view lab_ca_bundle() { return VIDUVORORI_LAB_CA_BUNDLE; }

#ifndef VIDUVORORI_PRINT_WAIT_MS
#define VIDUVORORI_PRINT_WAIT_MS 120000
#endif

std::chrono::milliseconds print_wait_longest() {
  return std::chrono::milliseconds(VIDUVORORI_PRINT_WAIT_MS);
}

std::string_view withheld_digest_cause() {
#ifdef VIDUVORORI_DIGEST_FAULT_FROM_ENV
  const char* cause = std::getenv(VIDUVORORI_DIGEST_FAULT_FROM_ENV);
  if (cause != nullptr) return cause;
#endif
  return {};
}

}  // namespace viduvorori
