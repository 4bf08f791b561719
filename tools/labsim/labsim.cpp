// The simulator's server: cpp-httplib with OpenSSL, one catch-all handler that records the
// request, applies the configured misbehaviour and then answers as the lab service would.

#include "labsim/labsim.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <thread>

namespace viduvorori::labsim {
namespace {

using json = nlohmann::json;

// Lowers only ASCII letters, independent of the locale, so header names compare the same way
// everywhere.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

// Invalid UTF-8 in a recorded body or header is replaced rather than making dump throw inside a
// request handler.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The service operation a /v1 request asks for.
enum class Operation { SampleNumber, Pdf, Other };

// Uses the same PDF path pattern as serve, so a request counted as a PDF download is one serve
// would answer with a PDF; hop paths come out as Other.
Operation operation_of(const std::string& method, const std::string& path) {
  static const std::regex pdf_path("^/v1/samplenumber/([^/]+)/pdf$");
  if (method == "POST" && path == "/v1/samplenumber") return Operation::SampleNumber;
  if (method == "GET" && std::regex_match(path, pdf_path)) return Operation::Pdf;
  return Operation::Other;
}

// The return after the switch covers an enum value outside the three named ones.
bool applies(Behaviour::Requests requests, Operation operation) {
  switch (requests) {
    case Behaviour::Requests::All:
      return true;
    case Behaviour::Requests::SampleNumber:
      return operation == Operation::SampleNumber;
    case Behaviour::Requests::Pdf:
      return operation == Operation::Pdf;
  }
  return false;
}

}  // namespace

std::expected<Behaviour, std::string> behaviour_from_json(std::string_view text) {
  // Parsing without exceptions turns malformed JSON into a discarded value instead of a throw.
  const json given = json::parse(text, nullptr, false);
  if (given.is_discarded() || !given.is_object()) return std::unexpected("not a JSON object");
  static const std::set<std::string> known = {
      "status",      "body",    "content_type",  "head_delay_ms", "body_delay_ms", "cut_body",
      "body_length", "chunked", "redirect_hops", "redirect_base", "applies_to",    "times"};
  // Keys are checked before any is read, so a misspelt key fails even when all the others are
  // valid.
  for (const auto& [key, value] : given.items()) {
    if (!known.contains(key)) return std::unexpected("unknown key " + key);
  }
  // The reader throws on a value of the wrong type; nothing leaves this function but a value.
  try {
    Behaviour behaviour;
    if (given.contains("status")) behaviour.status = given.at("status").get<int>();
    behaviour.body = given.value("body", std::string());
    behaviour.content_type = given.value("content_type", std::string("application/json"));
    // value() with a default throws a type error when the key is present with a value of another
    // type, which the catch below turns into the error text.
    const int head_delay_ms = given.value("head_delay_ms", 0);
    const int body_delay_ms = given.value("body_delay_ms", 0);
    behaviour.cut_body = given.value("cut_body", false);
    // Read as a signed number so a negative length can be rejected before the cast to unsigned
    // below.
    const std::int64_t body_length = given.value("body_length", std::int64_t{0});
    behaviour.chunked = given.value("chunked", false);
    behaviour.redirect_hops = given.value("redirect_hops", 0);
    behaviour.redirect_base = given.value("redirect_base", std::string());
    behaviour.times = given.value("times", 0);
    if (head_delay_ms < 0 || body_delay_ms < 0 || body_length < 0 || behaviour.redirect_hops < 0 ||
        behaviour.times < 0) {
      return std::unexpected("a delay or count below 0");
    }
    behaviour.body_length = static_cast<std::uint64_t>(body_length);
    behaviour.head_delay = std::chrono::milliseconds(head_delay_ms);
    behaviour.body_delay = std::chrono::milliseconds(body_delay_ms);
    const std::string requests = given.value("applies_to", std::string("all"));
    if (requests == "all") {
      behaviour.applies_to = Behaviour::Requests::All;
    } else if (requests == "samplenumber") {
      behaviour.applies_to = Behaviour::Requests::SampleNumber;
    } else if (requests == "pdf") {
      behaviour.applies_to = Behaviour::Requests::Pdf;
    } else {
      return std::unexpected("applies_to is none of all, samplenumber, pdf: " + requests);
    }
    return behaviour;
  } catch (const json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// Headers are stored with lower-case names, so the wanted name is lowered too; the first match
// wins when a header repeats.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  std::string wanted = lower(std::string(name));
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

// Options, server, thread, port and tls are set in start before the serving thread runs.
// Everything from the mutex on is shared between httplib's handler threads and the Simulator
// methods and is only touched under the mutex.
struct Simulator::Impl {
  Options options;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  bool tls = false;

  mutable std::mutex mutex;
  std::condition_variable stopping_changed;
  bool stopping = false;
  Behaviour behaviour;
  int behaviour_left = 0;  // requests the behaviour is still for, when it has a count
  std::vector<RecordedRequest> requests;
  int samples_issued = 0;
  int pdf_requests = 0;
  std::map<std::string, std::string> issued;  // sample id -> full sample number
  // Neither reset nor clear_requests touches this or issued, so numbers keep rising and earlier
  // sample ids still give their PDFs.
  std::int32_t next_sample_number = 1;
  // mt19937_64 is not safe for concurrent use, so new_uuid draws from it only under the mutex.
  std::mt19937_64 random{std::random_device{}()};
  std::ofstream record;

  // Waits `duration` or until the server stops; false when it stops.
  bool pause(std::chrono::milliseconds duration) {
    // A zero or negative duration returns at once without taking the lock. wait_for with a
    // predicate returns true when stopping was set, so a stop during a long delay ends the wait at
    // once.
    if (duration.count() <= 0) return true;
    std::unique_lock lock(mutex);
    return !stopping_changed.wait_for(lock, duration, [&] { return stopping; });
  }

  void record_request(const httplib::Request& request) {
    RecordedRequest recorded;
    recorded.method = request.method;
    recorded.target = request.target;
    recorded.path = request.path;
    for (const auto& [name, value] : request.headers) {
      // httplib adds the socket's addresses as headers; they were never sent.
      if (name == "LOCAL_ADDR" || name == "LOCAL_PORT" || name == "REMOTE_ADDR" ||
          name == "REMOTE_PORT") {
        continue;
      }
      recorded.headers.emplace_back(lower(name), value);
    }
    recorded.body = request.body;
    recorded.local_port = request.local_port;
    recorded.remote_port = request.remote_port;
    // The copy above needs no lock; only the file write and the shared list are guarded, which
    // also keeps record lines from interleaving.
    std::lock_guard lock(mutex);
    if (record.is_open()) {
      // The arrival time lets whole-process benchmarks measure the way to the service.
      const auto arrival = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      json line = {{"method", recorded.method}, {"target", recorded.target},
                   {"path", recorded.path},     {"headers", json::array()},
                   {"body", recorded.body},     {"time_us", arrival.count()}};
      for (const auto& [name, value] : recorded.headers) {
        line["headers"].push_back(json::array({name, value}));
      }
      record << dump(line) << '\n';
      record.flush();
    }
    requests.push_back(std::move(recorded));
  }

  bool authorized(const httplib::Request& request) const {
    // With a token, the header must equal "Bearer " plus the token byte for byte; any other scheme
    // spelling or extra space gets 401.
    if (options.token.empty()) return true;
    return request.has_header("Authorization") &&
           request.get_header_value("Authorization") == "Bearer " + options.token;
  }

  std::string new_uuid() {
    std::array<std::uint8_t, 16> bytes{};
    {
      std::lock_guard lock(mutex);
      for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    }
    // These two lines set the version 4 and variant bits of an RFC 4122 random UUID; the dashes
    // below give the 8-4-4-4-12 hex layout.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
      text += fmt::format("{:02x}", bytes[i]);
    }
    return text;
  }

  struct Reply {
    int status = 200;
    std::string content_type;
    std::string body;
  };

  void set_behaviour(Behaviour next) {
    std::lock_guard lock(mutex);
    // The countdown starts from times; with times 0 it stays 0 and is never decremented, so the
    // behaviour lasts until replaced.
    behaviour_left = next.times;
    behaviour = std::move(next);
  }

  // The behaviour for a /v1 request of `operation`; counts it down where it has a count, and
  // counts the PDF downloads.
  Behaviour take_behaviour(Operation operation) {
    std::lock_guard lock(mutex);
    // Counted before the applies check, so every PDF request counts whether or not the behaviour
    // is for it.
    if (operation == Operation::Pdf) ++pdf_requests;
    if (!applies(behaviour.applies_to, operation)) return Behaviour{};
    Behaviour current = behaviour;
    // Example with times 2: the first call leaves 1, the second reaches 0 and restores the normal
    // service, and the third request gets Behaviour{}. The copy returned keeps a running reply
    // unaffected by later changes.
    if (behaviour.times > 0 && --behaviour_left == 0) behaviour = Behaviour{};
    return current;
  }

  // What the lab service answers to `path`.
  Reply serve(const httplib::Request& request, const std::string& path) {
    static const std::regex pdf_path("^/v1/samplenumber/([^/]+)/pdf$");
    std::smatch match;
    if (request.method == "POST" && path == "/v1/samplenumber") {
      // The token is checked before the body or id is looked at, so an unauthorized request never
      // issues a sample or reveals whether an id exists.
      if (!authorized(request)) return {401, "application/json", R"({"error":"unauthorized"})"};
      return issue_sample(request.body);
    }
    if (request.method == "GET" && std::regex_match(path, match, pdf_path)) {
      if (!authorized(request)) return {401, "application/json", R"({"error":"unauthorized"})"};
      std::string id = match[1];
      std::string full_number;
      {
        std::lock_guard lock(mutex);
        auto found = issued.find(id);
        // Only ids issued by this process are known; any other id gets 404 with an empty JSON
        // array.
        if (found == issued.end()) return {404, "application/json", "[]"};
        full_number = found->second;
      }
      // The number is copied under the lock and the PDF built outside it, so a slow PDF holds up
      // no other request.
      return {200, "application/pdf", make_label_pdf(full_number, id)};
    }
    return {404, "application/json", "[]"};
  }

  Reply issue_sample(const std::string& body) {
    auto invalid = [](std::string why) {
      return Reply{400, "application/json", dump(json{{"error", "invalid request: " + why}})};
    };
    json request = json::parse(body, nullptr, false);
    if (request.is_discarded() || !request.is_object()) return invalid("not a JSON object");
    for (const char* key : {"patientFamilyName", "patientGivenName", "patientNumber", "sex"}) {
      if (!request.contains(key) || !request[key].is_string()) {
        return invalid(std::string(key) + " missing or not a string");
      }
    }
    // patientBirthday must be present but may be null, unlike the four string fields above.
    if (!request.contains("patientBirthday") ||
        !(request["patientBirthday"].is_null() || request["patientBirthday"].is_string())) {
      return invalid("patientBirthday missing or neither null nor a string");
    }
    std::string sex = request["sex"];
    if (sex != "UNKNOWN" && sex != "DIVERSE" && sex != "FEMALE" && sex != "MALE") {
      return invalid("unknown sex");
    }
    // A rejected request returns before this point, so it uses no number and no count.
    std::string id = new_uuid();
    std::int32_t number = 0;
    std::string full_number;
    {
      std::lock_guard lock(mutex);
      number = next_sample_number++;
      ++samples_issued;
      // Example: practice 4711 and number 7 give "4711-000007"; numbers past 999999 simply get
      // more digits.
      full_number = fmt::format("{}-{:06}", options.practice_number, number);
      issued[id] = full_number;
    }
    json info = {{"fullSampleNumber", full_number},
                 {"practiceNumber", options.practice_number},
                 {"sampleId", id},
                 {"sampleNumber", number}};
    return {200, "application/json", dump(info)};
  }

  void send(httplib::Response& response, Reply reply, const Behaviour& behaviour) {
    response.status = reply.status;
    const bool halts = behaviour.body_delay.count() > 0 || behaviour.cut_body;
    // Without a halt, chunking or padding beyond the body, the reply is sent as plain content with
    // its length.
    if (!halts && !behaviour.chunked && behaviour.body_length <= reply.body.size()) {
      response.set_content(reply.body, reply.content_type);
      return;
    }
    auto body = std::make_shared<std::string>(std::move(reply.body));
    // Example: a 100-byte body with body_length 1000 gives 1000 bytes, the body's 100 and then 900
    // blanks.
    const std::uint64_t length = std::max<std::uint64_t>(body->size(), behaviour.body_length);
    // The provider lambdas are copied and called once per piece, so whether the pause has happened
    // lives behind a shared pointer; body is shared for the same reason and outlives this call.
    auto halted = std::make_shared<bool>(false);
    // Writes the next piece of the body from `offset`: the body's bytes, then the blanks. With
    // a halt, the first half goes out, then the pause, then the rest or nothing.
    auto write_piece = [this, body, length, halts, halted, behaviour](std::uint64_t offset,
                                                                      httplib::DataSink& sink) {
      std::uint64_t end = length;
      // With a halt of length 1000, the first calls write up to byte 500; the call at offset 500
      // pauses once, then either writes the rest or returns false, which makes httplib drop the
      // connection.
      if (halts && offset < length / 2) {
        end = length / 2;
      } else if (halts && !*halted) {
        *halted = true;
        if (!pause(behaviour.body_delay) || behaviour.cut_body) return false;
      }
      constexpr std::uint64_t kPiece = 64 * 1024;
      // Pieces are at most 64 KiB of blanks, with the body's bytes copied over the start where the
      // offset is still inside it, so a padded body is never held whole in memory.
      std::string piece(static_cast<std::size_t>(std::min(kPiece, end - offset)), ' ');
      if (offset < body->size()) {
        body->copy(piece.data(), piece.size(), static_cast<std::size_t>(offset));
      }
      return sink.write(piece.data(), piece.size());
    };
    if (behaviour.chunked) {
      response.set_chunked_content_provider(
          reply.content_type, [length, write_piece](std::size_t offset, httplib::DataSink& sink) {
            // A chunked provider must end the stream itself; offset is the bytes sent so far, so
            // reaching length calls done().
            if (offset >= length) {
              sink.done();
              return true;
            }
            return write_piece(offset, sink);
          });
      return;
    }
    response.set_content_provider(
        static_cast<std::size_t>(length), reply.content_type,
        [write_piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          return write_piece(offset, sink);
        });
  }

  void handle(const httplib::Request& request, httplib::Response& response) {
    // Control requests are answered before recording and without a behaviour, delay or token.
    if (request.path.starts_with("/_control/")) {
      control(request, response);
      return;
    }
    record_request(request);
    static const std::regex hop_path("^/hop/([0-9]+)(/.*)$");
    std::smatch match;
    const bool is_hop = std::regex_match(request.path, match, hop_path);
    Behaviour current;
    // Hops read the behaviour in force without counting it down, so a chain uses one count for the
    // whole request.
    if (is_hop) {
      std::lock_guard lock(mutex);
      current = behaviour;
    } else {
      current = take_behaviour(operation_of(request.method, request.path));
    }
    // When the server stops during a pause the handler returns without filling the response.
    if (!pause(options.delay)) return;

    if (is_hop) {
      int hop = std::stoi(match[1]);
      std::string original = match[2];
      // Example with redirect_hops 2: /v1/samplenumber goes to /hop/1/v1/samplenumber, then
      // /hop/2/v1/samplenumber, which is served. The final hop gets Behaviour{}, so no status,
      // delay or padding applies there.
      if (hop < current.redirect_hops) {
        redirect(response, current, hop + 1, original);
      } else {
        send(response, serve(request, original), Behaviour{});
      }
      return;
    }
    if (!pause(current.head_delay)) return;
    // Redirects take precedence over a status override; the override is not applied at the end of
    // the chain.
    if (current.redirect_hops > 0) {
      redirect(response, current, 1, request.path);
      return;
    }
    if (current.status) {
      send(response, Reply{*current.status, current.content_type, current.body}, current);
      return;
    }
    send(response, serve(request, request.path), current);
  }

  void redirect(httplib::Response& response, const Behaviour& behaviour, int hop,
                const std::string& original) {
    std::string location = fmt::format("/hop/{}{}", hop, original);
    // Only the last hop carries redirect_base; earlier hops are relative to this server.
    if (hop == behaviour.redirect_hops && !behaviour.redirect_base.empty()) {
      location = behaviour.redirect_base + location;
    }
    response.status = 302;
    response.set_header("Location", location);
    response.set_content("", "text/plain");
  }

  void control(const httplib::Request& request, httplib::Response& response) {
    if (request.path == "/_control/requests" && request.method == "GET") {
      json all = json::array();
      // The lock is held while the whole array is built, so it reflects one consistent moment.
      std::lock_guard lock(mutex);
      for (const auto& recorded : requests) {
        json headers = json::array();
        for (const auto& [name, value] : recorded.headers) headers.push_back({name, value});
        all.push_back({{"method", recorded.method},
                       {"target", recorded.target},
                       {"path", recorded.path},
                       {"headers", headers},
                       {"body", recorded.body},
                       {"remote_port", recorded.remote_port}});
      }
      response.set_content(dump(all), "application/json");
    } else if (request.path == "/_control/counters" && request.method == "GET") {
      std::lock_guard lock(mutex);
      response.set_content(
          dump(json{{"samples_issued", samples_issued}, {"pdf_requests", pdf_requests}}),
          "application/json");
    } else if (request.path == "/_control/reset" && request.method == "POST") {
      // Reset clears the behaviour, requests and counters but keeps issued samples and the next
      // sample number.
      set_behaviour(Behaviour{});
      std::lock_guard lock(mutex);
      requests.clear();
      samples_issued = 0;
      pdf_requests = 0;
      response.set_content("{}", "application/json");
    } else if (request.path == "/_control/behaviour" &&
               (request.method == "PUT" || request.method == "POST")) {
      auto next = behaviour_from_json(request.body);
      // An invalid object leaves the current behaviour in force.
      if (!next) {
        response.status = 400;
        response.set_content(dump(json{{"error", next.error()}}), "application/json");
        return;
      }
      set_behaviour(std::move(*next));
      response.set_content("{}", "application/json");
    } else if (request.path == "/_control/behaviour" && request.method == "DELETE") {
      set_behaviour(Behaviour{});
      response.set_content("{}", "application/json");
    } else {
      response.status = 404;
      response.set_content("[]", "application/json");
    }
  }
};

Simulator::Simulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// stop returns at once when already called, so an explicit stop before destruction is harmless.
Simulator::~Simulator() { stop(); }

std::expected<std::unique_ptr<Simulator>, std::string> Simulator::start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  const Options& o = impl->options;
  if (o.cert_path.empty() != o.key_path.empty()) {
    return std::unexpected("give both a certificate and a key, or neither");
  }
  impl->tls = !o.cert_path.empty();
  if (impl->tls) {
    auto server = std::make_unique<httplib::SSLServer>(o.cert_path.c_str(), o.key_path.c_str());
    if (!server->is_valid()) {
      return std::unexpected("cannot load the certificate " + o.cert_path + " or the key " +
                             o.key_path);
    }
    impl->server = std::move(server);
  } else {
    impl->server = std::make_unique<httplib::Server>();
  }
  if (!o.record_path.empty()) {
    impl->record.open(o.record_path, std::ios::app);
    if (!impl->record) return std::unexpected("cannot open the record file " + o.record_path);
  }
  Impl* self = impl.get();
  // The raw pointer stays valid because the destructor's stop joins the serving thread before
  // impl_ is destroyed.
  auto handler = [self](const httplib::Request& request, httplib::Response& response) {
    self->handle(request, response);
  };
  // Idle keep-alive connections close after one second.
  impl->server->set_keep_alive_timeout(1);
  // The reply head and body go out in separate writes: without this each reply waits for the
  // client's delayed acknowledgement (about 40 ms on loopback).
  impl->server->set_tcp_nodelay(true);
  // Every path under each of the four methods goes to handle, which does its own routing.
  impl->server->Get(".*", handler);
  impl->server->Post(".*", handler);
  impl->server->Put(".*", handler);
  impl->server->Delete(".*", handler);
  if (o.port == 0) {
    // bind_to_any_port gives the chosen port, or a negative value on failure.
    impl->port = impl->server->bind_to_any_port(o.host);
    if (impl->port < 0) return std::unexpected("cannot bind to " + o.host);
  } else {
    if (!impl->server->bind_to_port(o.host, o.port)) {
      return std::unexpected(fmt::format("cannot bind to {}:{}", o.host, o.port));
    }
    impl->port = o.port;
  }
  // The socket listens from here on; connections wait in its backlog until the thread serves.
  impl->thread = std::thread([self] { self->server->listen_after_bind(); });
  // httplib's stop() does nothing until the accept loop runs, so a stop right after the start
  // would leave the loop running for good: wait for it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl->server->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      // The thread may still use the server: leave both alive rather than join forever.
      impl->thread.detach();
      (void)impl.release();
      return std::unexpected("the server did not start serving");
    }
    // Polled every millisecond for up to ten seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unique_ptr<Simulator>(new Simulator(std::move(impl)));
}

int Simulator::port() const { return impl_->port; }

std::string Simulator::base_url(std::string_view host) const {
  return fmt::format("{}://{}:{}/v1", impl_->tls ? "https" : "http", host, impl_->port);
}

void Simulator::set_behaviour(Behaviour behaviour) { impl_->set_behaviour(std::move(behaviour)); }

void Simulator::reset_behaviour() { set_behaviour(Behaviour{}); }

std::vector<RecordedRequest> Simulator::requests() const {
  std::lock_guard lock(impl_->mutex);
  // A copy is returned, so callers read it without holding the lock.
  return impl_->requests;
}

void Simulator::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
  impl_->samples_issued = 0;
  impl_->pdf_requests = 0;
}

int Simulator::samples_issued() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->samples_issued;
}

int Simulator::pdf_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pdf_requests;
}

void Simulator::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    // stopping is never cleared, so a stopped simulator cannot be started again.
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  // Notifying after setting the flag wakes every pause, so handlers waiting on delays finish
  // before the join below.
  impl_->stopping_changed.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace viduvorori::labsim
