#include <chrono>
#include <filesystem>
#include <thread>

#include "labclient/lab_client.hpp"
#include "orders/file_ops.hpp"
#include "orders/orders.hpp"
#include "support/debug_form.hpp"
#include "support/log.hpp"
#include "support/path_text.hpp"

namespace viduvorori {
namespace {

constexpr std::string_view kUserAgent = "dovudededi/0.1.0";

std::optional<std::string> birthday_text(const std::optional<std::chrono::year_month_day>& day) {
  if (!day) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day->year()),
                     static_cast<unsigned>(day->month()), static_cast<unsigned>(day->day()));
}

PatientSex wire_sex(Sex sex) {
  switch (sex) {
    case Sex::Unknown:
      return PatientSex::Unknown;
    case Sex::Diverse:
      return PatientSex::Diverse;
    case Sex::Female:
      return PatientSex::Female;
    case Sex::Male:
      return PatientSex::Male;
  }
  return PatientSex::Unknown;
}

// Whether the lab service may have issued a sample although the request failed: it answered
// with success, but the reply did not decode. Ordering again could then give the patient a
// second sample. Without a reply, or with an error status, it issued none.
bool sample_may_exist(const LabServiceError<PostSampleNumberError>& error) {
  return error.json() != nullptr;
}

// A download that may succeed when asked again a moment later: the connection failed, the
// service does not know the sample yet (404), or it had a passing fault (5xx). A timeout is
// not asked again: that could hold up the practice for minutes.
bool worth_retrying(const LabServiceError<GetSampleNumberPdfError>& error) {
  if (const HttpError* http = error.http()) {
    return http->kind == HttpErrorKind::Connect || http->kind == HttpErrorKind::Transfer;
  }
  if (const auto* response = error.response_error()) {
    return response->status == 404 || response->status >= 500;
  }
  return false;
}

// Asking for the PDF changes nothing at the lab service, so it is asked up to three times.
std::expected<PdfReply, LabServiceError<GetSampleNumberPdfError>> get_pdf_with_retries(
    const LabClientConfiguration& lab, std::string_view id) {
  constexpr std::chrono::seconds kPauses[] = {std::chrono::seconds(1), std::chrono::seconds(3)};
  auto reply = get_sample_number_pdf(lab, id);
  for (const auto pause : kPauses) {
    if (reply || !worth_retrying(reply.error())) break;
    log_info("Getting PDF failed, trying again in {} s: {}", pause.count(), dbg(reply.error()));
    std::this_thread::sleep_for(pause);
    reply = get_sample_number_pdf(lab, id);
  }
  return reply;
}

}  // namespace

OrderReport complete_sample_order(PatientData patient, const OrderSettings& settings,
                                  const MakeLabClient& make_lab_client) {
  log_info("Requesting sample number for {} ({})", patient.patient_number, patient.family_name);

  auto created = make_lab_client();
  if (!created) {
    log_error("{}", dbg(created.error()));
    return {OrderOutcome::AbandonedBeforeSample, OrderShortfall::LabService, std::nullopt,
            std::nullopt};
  }
  LabClientConfiguration lab = std::move(*created);
  lab.user_agent = std::string(kUserAgent);
  lab.bearer_token = settings.auth_token;

  SampleNumberRequest request;
  request.patient_birthday = birthday_text(patient.birthday);
  request.patient_family_name = std::move(patient.family_name);
  request.patient_given_name = std::move(patient.given_name);
  request.patient_number = std::move(patient.patient_number);
  request.sex = wire_sex(patient.sex);

  auto sample = post_sample_number(lab, std::move(request));
  if (!sample) {
    log_error("sample number from server: {}", dbg(sample.error()));
    return {sample_may_exist(sample.error()) ? OrderOutcome::Abandoned
                                             : OrderOutcome::AbandonedBeforeSample,
            OrderShortfall::LabService, std::nullopt, std::nullopt};
  }
  log_info("Sample number is: {}", sample->full_sample_number);
  // What an order that falls short from here on is reported with.
  const auto short_of = [&](OrderOutcome outcome, OrderShortfall shortfall) {
    return OrderReport{outcome, shortfall, sample->full_sample_number, std::nullopt};
  };

  const std::filesystem::path& pdf_dir = settings.pdf_dir;
  std::error_code ec;
  if (const auto looked_up = std::filesystem::status(pdf_dir, ec); ec) {
    std::error_code create_ec;
    std::filesystem::create_directories(pdf_dir, create_ec);
    if (create_ec) {
      log_error("PDF_DIR path created: {}", dbg(IoError::from_error_code(create_ec)));
      return short_of(OrderOutcome::Abandoned, OrderShortfall::LabelNotStored);
    }
    // Labels carry patient data: the directory is its owner's alone (what the umask left of
    // the owner's rights).
    const auto created = std::filesystem::status(pdf_dir, create_ec).permissions();
    if (!create_ec) {
      std::filesystem::permissions(pdf_dir, created & std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, create_ec);
    }
  }

  const std::string id = sample->sample_id.to_string();
  auto reply = get_pdf_with_retries(lab, id);
  if (!reply) {
    log_warn("While getting PDF {}", dbg(reply.error()));
    return short_of(OrderOutcome::Completed, OrderShortfall::LabelMissing);
  }

  const std::filesystem::path pdf_path = pdf_dir / (id + ".pdf");
  auto bytes = reply->read_bytes();
  if (!bytes) {
    log_error("bytes: {}", dbg(bytes.error()));
    return short_of(OrderOutcome::Abandoned, OrderShortfall::LabelNotStored);
  }
  if (auto written = write_file(*path_text(pdf_path), *bytes); !written) {
    const char* step = written.error().step == WriteStep::Create ? "created file" : "bytes written";
    log_error("{}: {}", step, dbg(written.error().error));
    return short_of(OrderOutcome::Abandoned, OrderShortfall::LabelNotStored);
  }
  auto printed = print_pdf(pdf_path, settings.print_command);
  if (!printed) {
    log_error("{}", abandonment_text(printed.error()));
    return short_of(OrderOutcome::Abandoned, OrderShortfall::PrintNotStarted);
  }
  if (*printed && !(*printed)->success()) {
    OrderReport report = short_of(OrderOutcome::Completed, OrderShortfall::PrintFailed);
    report.print_status = **printed;
    return report;
  }
  return {OrderOutcome::Completed, std::nullopt, sample->full_sample_number, std::nullopt};
}

}  // namespace viduvorori
