// Floor of the idle footprint of a tray program that talks HTTPS: GTK and the AppIndicator as
// in bench_floor_tray, plus libcurl with OpenSSL after one verified request to the simulator.
// What no program that shows the icon and orders over HTTPS can leave out of its memory.
// Usage: bench_floor_tray_https SECONDS URL CA_FILE
#include <curl/curl.h>

#include <cstdlib>

#include "tray_floor.hpp"

namespace {

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, argv[2]);
  curl_easy_setopt(curl, CURLOPT_CAINFO, argv[3]);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  if (curl_easy_perform(curl) != CURLE_OK) return 1;
  curl_easy_cleanup(curl);
  return show_tray_and_print_memory(std::atoi(argv[1]));
}
