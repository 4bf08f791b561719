// The build constants of the whole-program tests' build of the program: the simulator's
// address, which each test module may move to a port of its own (VIDUVORORI_E2E_LAB_URL), so
// that the modules run beside each other; the test CA; and a print program left running
// after 3 s, so that no test sits out two minutes.

#include <cstdlib>

#include "labclient/build_constants.hpp"

#ifndef VIDUVORORI_LAB_BASE_URL
#error "VIDUVORORI_LAB_BASE_URL must be defined"
#endif
#ifndef VIDUVORORI_LAB_CA_BUNDLE
#error "VIDUVORORI_LAB_CA_BUNDLE must be defined"
#endif

namespace viduvorori {

std::string_view lab_base_url() {
  const char* moved = std::getenv("VIDUVORORI_E2E_LAB_URL");
  return moved != nullptr && *moved != '\0' ? moved : VIDUVORORI_LAB_BASE_URL;
}

std::string_view lab_ca_bundle() { return VIDUVORORI_LAB_CA_BUNDLE; }

std::chrono::milliseconds print_wait_longest() { return std::chrono::milliseconds(3000); }

}  // namespace viduvorori
