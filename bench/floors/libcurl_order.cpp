// Floor of a one-shot run: the least a program can do for one order with libcurl alone. It
// reads the GDT file, asks the simulator for a sample, downloads and stores the label PDF,
// starts `true` as the print program and deletes the GDT file; no parsing, no checks, no log.
// Usage: bench_floor_order GDT_FILE PDF_DIR BASE_URL CA_FILE TOKEN
#include <curl/curl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

extern char** environ;

namespace {

std::size_t append(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

bool perform(CURL* curl, const std::string& url, const char* body, std::string& reply) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  reply.clear();
  return curl_easy_perform(curl) == CURLE_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const std::string gdt = argv[1], pdf_dir = argv[2], base = argv[3];
  std::ifstream in(gdt, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.empty()) return 1;

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  std::string reply;
  const std::string auth = std::string("authorization: Bearer ") + argv[5];
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  headers = curl_slist_append(headers, "content-type: application/json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CAINFO, argv[4]);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  const char* body =
      R"({"patientBirthday":"1961-04-03","patientFamilyName":"Müller","patientGivenName":"Jürgen","patientNumber":"4711","sex":"MALE"})";
  if (!perform(curl, base + "/samplenumber", body, reply)) return 1;
  const auto key = reply.find("\"sampleId\":\"");
  if (key == std::string::npos) return 1;
  const auto start = key + 12;
  const std::string id = reply.substr(start, reply.find('"', start) - start);
  if (!perform(curl, base + "/samplenumber/" + id + "/pdf", nullptr, reply)) return 1;
  const std::string pdf = pdf_dir + "/" + id + ".pdf";
  std::ofstream(pdf, std::ios::binary) << reply;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  char* print_argv[] = {const_cast<char*>("true"), const_cast<char*>(pdf.c_str()), nullptr};
  pid_t child = 0;
  if (posix_spawnp(&child, "true", nullptr, nullptr, print_argv, environ) != 0) return 1;
  int status = 0;
  waitpid(child, &status, 0);
  return std::remove(gdt.c_str()) == 0 ? 0 : 1;
}
