#pragma once
// The wire models' JSON, for the operations (lab_client.cpp): the sample-number request's body,
// and the decoding of the replies' bodies. The types are the module's (lab_client.hpp).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "labclient/lab_client.hpp"

namespace viduvorori {

// The JSON text of the request: compact, keys patientBirthday, patientFamilyName,
// patientGivenName, patientNumber, sex in this order; non-ASCII as raw UTF-8, "/" unescaped,
// controls as \b \f \n \r \t or \u00xx. Bytes that are not UTF-8 become U+FFFD.
std::string to_json(const SampleNumberRequest& request);

// Decodes a success body: one JSON value with only space, tab, LF or CR around it; an object
// with each of fullSampleNumber, practiceNumber, sampleId, sampleNumber exactly once (other keys
// skipped, nested to any depth), or an array of exactly these four values in this order.
// The numbers are int32 without fraction or exponent; sampleId is a UUID text (`Uuid::parse`).
std::expected<SampleInfo, JsonError> decode_sample_info(std::string_view text);

// Decode an error body: one JSON value with arrays and objects nested at most 127 levels and
// only space, tab, LF or CR around it. Anything else: no entity.
std::optional<PostSampleNumberError> decode_post_sample_number_error(std::string_view text);
std::optional<GetSampleNumberPdfError> decode_get_sample_number_pdf_error(std::string_view text);

}  // namespace viduvorori
