#pragma once
// The lab service client: the configuration, the two operations of the lab web service
// (a new sample number for a patient, the sample's label PDF), their wire models and errors.
// Synchronous: each operation blocks its caller until the reply has arrived. Writes nothing to
// the log; every failure comes back as a `LabServiceError`.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "labclient/http_client.hpp"
#include "support/debug_form.hpp"

namespace viduvorori {

// ---- UUID ----

// A UUID: 16 bytes.
class Uuid {
 public:
  Uuid() = default;
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Reads 32 hex digits; the hyphenated form (8-4-4-4-12); that form in braces; or
  // "urn:uuid:" and that form. Hex digits in either case. Anything else: nullopt.
  static std::optional<Uuid> parse(std::string_view text);

  // The canonical text: 36 characters, lower-case, hyphenated.
  std::string to_string() const;

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// The canonical text, unquoted.
void append_debug(std::string& out, const Uuid& uuid);

// ---- Wire models ----

// The patient's sex on the wire.
enum class PatientSex { Unknown, Diverse, Female, Male };

// "UNKNOWN", "DIVERSE", "FEMALE" or "MALE".
std::string_view sex_text(PatientSex sex);

// The body of `post_sample_number`.
struct SampleNumberRequest {
  std::optional<std::string> patient_birthday;  // "YYYY-MM-DD"; null on the wire when absent
  std::string patient_family_name;
  std::string patient_given_name;
  std::string patient_number;
  PatientSex sex = PatientSex::Unknown;
};

// A new sample, the success reply of `post_sample_number`.
struct SampleInfo {
  std::string full_sample_number;
  std::int32_t practice_number = 0;
  Uuid sample_id;
  std::int32_t sample_number = 0;

  friend bool operator==(const SampleInfo&, const SampleInfo&) = default;
};

// `SampleInfo { full_sample_number: "..", practice_number: 1, sample_id: 0123..-.., .. }`.
void append_debug(std::string& out, const SampleInfo& info);

// The JSON reader's error: its message (which says where in the text it happened).
struct JsonError {
  std::string message;

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// `JsonError { message: ".." }`.
void append_debug(std::string& out, const JsonError& error);

// ---- Error entities ----

// The error body "[]".
struct Status404 {
  friend bool operator==(const Status404&, const Status404&) = default;
};

// Any other JSON value, kept as its compact JSON text (keys in their original order, strings
// with the JSON escapes, non-ASCII raw).
struct UnknownValue {
  std::string json;

  friend bool operator==(const UnknownValue&, const UnknownValue&) = default;
};

// The error entity of `post_sample_number`: every JSON value is `UnknownValue`.
using PostSampleNumberError = std::variant<UnknownValue>;
// The error entity of `get_sample_number_pdf`: "[]" is `Status404`, any other value
// `UnknownValue`.
using GetSampleNumberPdfError = std::variant<Status404, UnknownValue>;

// `Status404`; `UnknownValue({"error":"x"})` (the compact JSON text, unquoted).
void append_debug(std::string& out, const PostSampleNumberError& entity);
void append_debug(std::string& out, const GetSampleNumberPdfError& entity);

// ---- Errors ----

// What the service answered with a status from 400 to 599.
template <class Entity>
struct ResponseContent {
  std::uint16_t status = 0;
  std::string content;           // the whole body as text
  std::optional<Entity> entity;  // the body decoded as the operation's entity, if it does

  friend bool operator==(const ResponseContent&, const ResponseContent&) = default;
};

template <class Entity>
void append_debug(std::string& out, const ResponseContent<Entity>& content) {
  DebugRecord(out, "ResponseContent")
      .field("status", content.status)
      .field("content", content.content)
      .field("entity", content.entity)
      .finish();
}

// The error of an operation: `Http` (the HTTP client's error: bad URL or header value,
// connection, TLS, timeout, redirects, the body), `Json` (a success body that does not
// decode), `ResponseError` (status 400-599).
template <class Entity>
struct LabServiceError {
  std::variant<HttpError, JsonError, ResponseContent<Entity>> value;

  const HttpError* http() const { return std::get_if<HttpError>(&value); }
  const JsonError* json() const { return std::get_if<JsonError>(&value); }
  const ResponseContent<Entity>* response_error() const {
    return std::get_if<ResponseContent<Entity>>(&value);
  }
};

// `Http(HttpError { .. })`, `Json(JsonError { .. })`,
// `ResponseError(ResponseContent { status: 404, content: "[]", entity: Some(Status404) })`.
template <class Entity>
void append_debug(std::string& out, const LabServiceError<Entity>& error) {
  static constexpr std::string_view kNames[] = {"Http", "Json", "ResponseError"};
  std::visit(
      [&](const auto& carried) { append_debug_variant(out, kNames[error.value.index()], carried); },
      error.value);
}

// ---- Configuration and operations ----

// The lab client's configuration for one piece of work; owns its HTTP client (and with it the
// connections). Move-only; the operations borrow it. Used by one thread at a time.
class LabClientConfiguration {
 public:
  // base_url: the build's lab service URL; user_agent: "viduvorori-labclient"; no token;
  // 30 s for the reply head and 30 s for the body; the body limits below; a new HTTP client that
  // trusts the build's CA bundle, or the system's store when the build names none. Fails when the
  // HTTP client cannot be created.
  static std::expected<LabClientConfiguration, HttpError> create_default();

  // Every request's URL is `base_url` followed by the operation's path.
  std::string base_url;
  std::optional<std::string> user_agent;
  // Sent as "authorization: Bearer <token>"; never to another host, never over plain http
  // unless `base_url` itself is http.
  std::optional<std::string> bearer_token;
  // Until the reply head has arrived, connecting included.
  std::chrono::milliseconds head_timeout{30000};
  // For the reply body, from the arrival of the head.
  std::chrono::milliseconds body_timeout{30000};
  // A success reply's body (the label PDF, the new sample) of more than 32 MiB fails its read
  // with `Http` (TooLarge); of an error reply's body the first 1 MiB is read, the rest is not.
  HttpBodyLimits body_limits{32 * 1024 * 1024, 1024 * 1024};

  HttpClient& http_client() const { return *http_client_; }

 private:
  explicit LabClientConfiguration(std::unique_ptr<HttpClient> client);
  std::unique_ptr<HttpClient> http_client_;
};

// Asks the service for a new sample for the patient: POST base_url + "/samplenumber".
std::expected<SampleInfo, LabServiceError<PostSampleNumberError>> post_sample_number(
    const LabClientConfiguration& configuration, SampleNumberRequest request);

// The success reply of `get_sample_number_pdf`, its body not yet taken.
class PdfReply {
 public:
  PdfReply(std::uint16_t status, std::string content_type, std::string body,
           std::optional<HttpError> body_error)
      : status_(status),
        content_type_(std::move(content_type)),
        body_(std::move(body)),
        body_error_(std::move(body_error)) {}

  std::uint16_t status() const { return status_; }
  const std::string& content_type() const { return content_type_; }

  // The body's bytes as sent, or the HTTP client's error when the body could not be read
  // (connection lost, body timeout, longer than allowed). Takes the body out: call it once.
  std::expected<std::string, HttpError> read_bytes();

 private:
  std::uint16_t status_;
  std::string content_type_;
  std::string body_;
  std::optional<HttpError> body_error_;
};

// Asks for the label PDF of the sample `id`: GET base_url + "/samplenumber/" + the id
// form-encoded + "/pdf". Any status outside 400-599 is success; the body is read with
// `PdfReply::read_bytes`.
std::expected<PdfReply, LabServiceError<GetSampleNumberPdfError>> get_sample_number_pdf(
    const LabClientConfiguration& configuration, std::string_view id);

}  // namespace viduvorori
