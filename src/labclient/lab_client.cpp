// The configuration, the request pipeline shared by both operations, and the operations.

#include "labclient/lab_client.hpp"

#include <utility>

#include "labclient/body_text.hpp"
#include "labclient/build_constants.hpp"
#include "labclient/wire_models.hpp"

namespace viduvorori {
namespace {

// Default for `user_agent`, set by the constructor; callers may replace or clear it afterwards.
constexpr std::string_view kDefaultUserAgent = "viduvorori-labclient";

// Sends one request and classifies the reply: an HTTP failure up to the reply head is `Http`;
// a status from 400 to 599 is `ResponseError` with the body (as much of it as the limits let
// in) as text and the entity decoded when it decodes; any other reply goes back to the
// operation.
template <class Entity, class DecodeEntity>
std::expected<HttpReply, LabServiceError<Entity>> send_request(
    const LabClientConfiguration& configuration, std::string method, std::string_view path,
    std::optional<std::string> body, DecodeEntity decode_entity) {
  using Error = LabServiceError<Entity>;
  HttpRequest request;
  request.method = std::move(method);
  request.url = configuration.base_url;
  // The path is appended as is, with no separator added, so each operation's path starts with "/".
  request.url += path;
  request.headers.push_back({"accept", "*/*", false});
  if (configuration.user_agent) {
    request.headers.push_back({"user-agent", *configuration.user_agent, false});
  }
  if (configuration.bearer_token) {
    request.headers.push_back({"authorization", "Bearer " + *configuration.bearer_token, true});
  }
  // Only requests with a body get a content type, so the PDF GET sends none.
  if (body) request.headers.push_back({"content-type", "application/json", false});
  request.body = std::move(body);
  request.body_limits = configuration.body_limits;

  auto reply = configuration.http_client().send(
      request, HttpTimeouts{configuration.head_timeout, configuration.body_timeout});
  // A failure before a reply exists (connection, TLS, head timeout and the like) becomes `Http`.
  if (!reply) return std::unexpected(Error{reply.error()});
  // Only 400 to 599 counts as a service error; a 204 or 302, for example, goes back to the
  // operation as a reply.
  if (reply->status >= 400 && reply->status <= 599) {
    // If reading the error body failed, the read error is returned instead of a partial
    // `ResponseContent`.
    if (reply->body_error) return std::unexpected(Error{*reply->body_error});
    ResponseContent<Entity> content;
    content.status = reply->status;
    content.content = decode_body_text(reply->body, reply->content_type);
    // The decoder gets the body text and yields nullopt when that text is not the operation's
    // entity, so `content` is always filled even when `entity` is not.
    content.entity = decode_entity(content.content);
    return std::unexpected(Error{std::move(content)});
  }
  return std::move(*reply);
}

}  // namespace

// Private: instances come from `create_default`, which supplies the HTTP client.
LabClientConfiguration::LabClientConfiguration(std::unique_ptr<HttpClient> client)
    : base_url(lab_base_url()),
      user_agent(std::string(kDefaultUserAgent)),
      http_client_(std::move(client)) {}

std::expected<LabClientConfiguration, HttpError> LabClientConfiguration::create_default() {
  auto client = HttpClient::create(HttpClientSettings{std::string(lab_ca_bundle()), 10});
  // The client's creation error is passed through unchanged.
  if (!client) return std::unexpected(client.error());
  return LabClientConfiguration(std::move(*client));
}

std::expected<SampleInfo, LabServiceError<PostSampleNumberError>> post_sample_number(
    const LabClientConfiguration& configuration, SampleNumberRequest request) {
  using Error = LabServiceError<PostSampleNumberError>;
  auto reply = send_request<PostSampleNumberError>(
      configuration, "POST", "/samplenumber", to_json(request), decode_post_sample_number_error);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // A success status whose body could not be read fails as `Http`, not `Json`.
  if (reply->body_error) return std::unexpected(Error{*reply->body_error});
  auto info = decode_sample_info(decode_body_text(reply->body, reply->content_type));
  // A body that reads but does not decode as `SampleInfo` fails as `Json`.
  if (!info) return std::unexpected(Error{info.error()});
  return std::move(*info);
}

std::expected<std::string, HttpError> PdfReply::read_bytes() {
  if (body_error_) return std::unexpected(*body_error_);
  // The body is swapped out for an empty string, so a second call returns "" unless a body error
  // is stored; that error is returned on every call.
  return std::exchange(body_, std::string());
}

std::expected<PdfReply, LabServiceError<GetSampleNumberPdfError>> get_sample_number_pdf(
    const LabClientConfiguration& configuration, std::string_view id) {
  std::string path = "/samplenumber/" + form_encode(id) + "/pdf";
  auto reply = send_request<GetSampleNumberPdfError>(configuration, "GET", path, std::nullopt,
                                                     decode_get_sample_number_pdf_error);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // A body read error is not raised here; it is kept in the `PdfReply` and surfaces only from
  // `read_bytes`.
  return PdfReply(reply->status, std::move(reply->content_type), std::move(reply->body),
                  std::move(reply->body_error));
}

}  // namespace viduvorori
