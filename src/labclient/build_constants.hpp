#pragma once
// Constants of the build, compiled into each executable with its own values (see
// `viduvorori_lab_constants` in this module's CMakeLists.txt).

#include <chrono>
#include <string_view>

namespace viduvorori {

// The lab service's base URL: https, path ending in "/v1", no trailing slash.
std::string_view lab_base_url();

// PEM file of the CA certificates the lab client trusts; empty: the system's trust store.
std::string_view lab_ca_bundle();

// How long a print program is waited for before it is left running: two minutes, but in the
// whole-program tests' build, which must not sit out two minutes to see it.
std::chrono::milliseconds print_wait_longest();

// Why digests are to be withheld (support/content_digest.hpp), as if the system's hash could
// not be loaded: in the whole-program tests' build the value of the environment variable it
// names (VIDUVORORI_DIGEST_FAULT_FROM_ENV), so that a test can take the hash away; empty in
// every other build.
std::string_view withheld_digest_cause();

}  // namespace viduvorori
