// labsim: the lab-service simulator as a program, for whole-program tests and the demo.
// Serves until SIGINT or SIGTERM.

#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "labsim/labsim.hpp"

int main(int argc, char** argv) {
  viduvorori::labsim::Options options;
  std::string ready_file;
  long delay_ms = 0;
  CLI::App app("lab-service simulator: sample numbers and label PDFs over HTTPS on loopback");
  app.add_option("--port", options.port, "port to listen on (0: any free port)");
  app.add_option("--host", options.host, "address to listen on")->capture_default_str();
  app.add_option("--cert", options.cert_path, "PEM certificate chain (without: plain HTTP)");
  app.add_option("--key", options.key_path, "PEM private key of the certificate");
  app.add_option("--token", options.token, "bearer token every request must carry");
  app.add_option("--delay-ms", delay_ms, "wait this long before every reply");
  app.add_option("--record", options.record_path, "append one JSON line per request to FILE");
  app.add_option("--ready-file", ready_file,
                 "write the port number to FILE once the server listens");
  CLI11_PARSE(app, argc, argv);
  options.delay = std::chrono::milliseconds(delay_ms);

  // Signals are taken by sigwait below, not by any of the server's threads.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto simulator = viduvorori::labsim::Simulator::start(options);
  if (!simulator) {
    std::cerr << "labsim: " << simulator.error() << '\n';
    return 1;
  }
  std::cout << "labsim: serving " << (*simulator)->base_url() << std::endl;
  if (!ready_file.empty()) {
    // Written under another name and renamed, so a reader never sees half of it.
    std::string partial = ready_file + ".partial";
    {
      std::ofstream out(partial, std::ios::trunc);
      out << (*simulator)->port() << '\n';
      if (!out) {
        std::cerr << "labsim: cannot write " << partial << '\n';
        return 1;
      }
    }
    std::error_code error;
    std::filesystem::rename(partial, ready_file, error);
    if (error) {
      std::cerr << "labsim: cannot write " << ready_file << ": " << error.message() << '\n';
      return 1;
    }
  }
  int received = 0;
  sigwait(&signals, &received);
  (*simulator)->stop();
  return 0;
}
