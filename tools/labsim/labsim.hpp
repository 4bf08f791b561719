#pragma once
// The lab-service simulator: a real HTTPS (or plain HTTP) server on loopback that issues
// sample numbers and label PDFs the way the lab web service does, records every request, and
// can be told to misbehave. Used in-process by tests and as the `labsim` program.
//
// Paths under /_control/ steer a running simulator; they need no token and are not recorded:
//   GET    /_control/requests   the recorded /v1 requests, as a JSON array (with each one's
//                               "remote_port", the client's end of its connection)
//   GET    /_control/counters   {"samples_issued": N, "pdf_requests": N}
//   POST   /_control/reset      forget the requests, the counts and the behaviour
//   PUT    /_control/behaviour  misbehave from now on (a JSON object, see behaviour_from_json;
//                               POST does the same)
//   DELETE /_control/behaviour  the normal service again

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace viduvorori::labsim {

struct Options {
  // PEM certificate chain and key of the server; both empty: plain HTTP.
  std::string cert_path;
  std::string key_path;
  // The bearer token every /v1 request must carry; empty: no token is asked for.
  std::string token;
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  // Waited before every reply.
  std::chrono::milliseconds delay{0};
  // File that gets one JSON line per request; empty: none.
  std::string record_path;
  std::int32_t practice_number = 4711;
};

// One request as it arrived. Header names in lower case.
struct RecordedRequest {
  std::string method;
  std::string target;  // as sent, percent-encoding kept
  std::string path;    // decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int local_port = 0;
  // The client's port: one per connection, so requests with the same one shared a connection.
  int remote_port = 0;

  // The first value of the header, if present.
  std::optional<std::string> header(std::string_view name) const;
};

// How to answer the /v1 requests from now on (not the hops of a redirect chain).
struct Behaviour {
  // The requests a behaviour is for; the others get the normal service.
  enum class Requests { All, SampleNumber, Pdf };

  Requests applies_to = Requests::All;
  // For the next `times` requests it applies to, then the normal service again; 0: until it
  // is replaced or reset. The hops of a redirect chain are not counted: they follow whatever
  // behaviour is in force when they arrive.
  int times = 0;
  // Answer with this status, body and content type instead of the service's reply.
  std::optional<int> status;
  std::string body;
  std::string content_type = "application/json";
  // Wait this long before the reply head.
  std::chrono::milliseconds head_delay{0};
  // Send half of the body, wait this long, then the rest (or cut, see below).
  std::chrono::milliseconds body_delay{0};
  // Send half of the announced body and close the connection.
  bool cut_body = false;
  // Pad the body (the given one or the service's) with blanks to this many bytes; a longer
  // body goes out whole. The blanks are made as they are sent: a body of gigabytes costs the
  // simulator no memory.
  std::uint64_t body_length = 0;
  // Send the body in chunks, announcing no length.
  bool chunked = false;
  // Redirect through this many hops (302) before the request is served.
  int redirect_hops = 0;
  // The last hop points here ("https://127.0.0.1:PORT"); empty: this server, relative.
  std::string redirect_base;
};

class Simulator {
 public:
  // Binds and starts serving on a thread of its own; an error text when it cannot.
  static std::expected<std::unique_ptr<Simulator>, std::string> start(Options options);
  // Stops and waits for the server's threads.
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  int port() const;
  // "https://HOST:PORT/v1" (http for a plain server).
  std::string base_url(std::string_view host = "localhost") const;

  void set_behaviour(Behaviour behaviour);
  void reset_behaviour();

  std::vector<RecordedRequest> requests() const;
  // Forgets the recorded requests and the counts below.
  void clear_requests();
  // Sample-number requests answered with a new sample.
  int samples_issued() const;
  // PDF downloads asked for, whatever the answer.
  int pdf_requests() const;

  // Stops serving; waits for running replies (pauses end at once).
  void stop();

  struct Impl;

 private:
  explicit Simulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads the JSON object a test sends to PUT /_control/behaviour: the members of Behaviour by
// these keys, each optional: status, body, content_type, head_delay_ms, body_delay_ms,
// cut_body, body_length, chunked, redirect_hops, redirect_base, applies_to ("all",
// "samplenumber" or "pdf"), times.
// Any other key, a value of the wrong type and a negative count or delay are errors, so a
// misspelt key does not leave a test running against the normal service.
std::expected<Behaviour, std::string> behaviour_from_json(std::string_view text);

// A one-page label PDF: the sample number as text and as a Code 128 barcode drawn with
// rectangles, and the sample id as text.
std::string make_label_pdf(std::string_view sample_number, std::string_view sample_id);

// The Code 128 (code set B) symbol values of `text` (ASCII 32-126): start B, the characters,
// the check value and stop. Empty when a character is outside that range.
std::vector<int> code128_values(std::string_view text);

// The bar and space widths of a symbol value (six widths, seven for stop = 106).
std::string_view code128_pattern(int value);

}  // namespace viduvorori::labsim
