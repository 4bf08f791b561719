#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <thread>

#include "labclient/lab_client.hpp"
#include "orders/file_ops.hpp"
#include "orders/orders.hpp"
#include "support/debug_form.hpp"
#include "support/log.hpp"
#include "support/log_text.hpp"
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

// Whether the lab service may have issued a sample although no reply said so: the request
// went out and no reply that decodes came back (a timeout, the connection cut, a success
// whose body is cut or garbled). Ordering again could then give the patient a second sample.
// A connection that was refused, or an error status, issued none.
bool reply_lost(const LabServiceError<PostSampleNumberError>& error) {
  if (error.json() != nullptr) return true;
  const HttpError* http = error.http();
  return http != nullptr && http->request_sent;
}

// Whether the service refused the request itself, so that the same request would be refused
// again: a 4xx status, but for a token it may accept again (401, 403), a request that took too
// long (408) and too many requests (429).
bool refused_for_good(const LabServiceError<PostSampleNumberError>& error) {
  const auto* response = error.response_error();
  if (response == nullptr || response->status < 400 || response->status > 499) return false;
  constexpr std::uint16_t kPassing[] = {401, 403, 408, 429};
  return std::find(std::begin(kPassing), std::end(kPassing), response->status) ==
         std::end(kPassing);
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

// An order's steps in the journal. The record before the request must be written, or nothing is
// requested; a later step that cannot be written costs one warn record, and the order goes on
// without it.
class Journaling {
 public:
  Journaling(const JournalPlace& place, std::string patient_number)
      : place_(place), patient_number_(std::move(patient_number)) {
    if (place_.journal == nullptr) return;
    if (!place_.origin) {
      // The digest that failed for the file's content fails alike here, and tells why.
      auto digest = digest_of({});
      unusable_ =
          digest ? IoError::with_message(ErrorKind::Other, "the GDT file's content has no digest")
                 : std::move(digest.error());
      return;
    }
    auto entries =
        place_.journal->entries_of(place_.origin->file, place_.origin->content, place_.file_now);
    if (!entries) {
      unusable_ = std::move(entries.error());
      return;
    }
    for (auto& entry : *entries) {
      if (entry.origin.position == place_.origin->position) earlier_ = std::move(entry);
    }
  }

  // The order's entry from an earlier handling of the same content, if any.
  const std::optional<JournalEntry>& earlier() const { return earlier_; }

  // Why the journal cannot be used for this order; nullopt when it can (or there is none).
  const std::optional<IoError>& unusable() const { return unusable_; }

  // The journal's path, for the records that name it.
  std::filesystem::path journal_path() const {
    return place_.journal != nullptr ? place_.journal->path() : std::filesystem::path();
  }

  // Records that a sample is being requested; false (with the cause in `unusable`) when the
  // journal cannot take it, and the request must not go out.
  bool record_request() {
    if (place_.journal == nullptr) {
      ok_ = false;
      return true;
    }
    if (unusable_) return false;
    auto written = place_.journal->record(
        JournalEntry{*place_.origin, patient_number_, OrderStep::Uncertain, "", ""});
    if (!written) {
      unusable_ = std::move(written.error());
      return false;
    }
    return true;
  }

  // Takes the record of the request back: the service issued no sample. An earlier attempt's
  // uncertainty stays.
  void request_failed() {
    if (place_.journal == nullptr || earlier_) return;
    if (auto dropped = place_.journal->drop(*place_.origin); !dropped) {
      log_warn("Order journal {} cannot be written: {}", dbg(path_text(journal_path())),
               dbg(dropped.error()));
    }
  }

  void record(OrderStep step, const std::string& sample_id, const std::string& sample_number) {
    if (place_.journal == nullptr || unusable_) {
      ok_ = false;
      return;
    }
    auto written = place_.journal->record(JournalEntry{*place_.origin, patient_number_, step,
                                                       sample_id, sample_number, place_.file_now});
    if (!written) {
      if (ok_) {
        log_warn("Order journal cannot be written, the order goes on without it: {}",
                 dbg(written.error()));
      }
      ok_ = false;
    }
  }

  // Whether every step so far is in the journal.
  bool ok() const { return ok_ && place_.journal != nullptr && !unusable_; }

  // What becomes of the file of an order abandoned after its sample was issued: taken up again
  // from the journal, or only at the next start when the journal does not have it.
  Outcome abandoned_after_sample() const { return ok() ? Outcome::Resume : Outcome::Kept; }

 private:
  const JournalPlace& place_;
  std::string patient_number_;
  std::optional<JournalEntry> earlier_;
  std::optional<IoError> unusable_;
  bool ok_ = true;
};

// The sample an order is about.
struct IssuedSample {
  std::string id;      // canonical text
  std::string number;  // the full sample number
};

std::string_view resumed_step_text(OrderStep step) {
  return step == OrderStep::LabelStored ? "its label was stored, not printed"
                                        : "its label was not stored";
}

}  // namespace

OrderReport complete_sample_order(PatientData patient, const OrderSettings& settings,
                                  const MakeLabClient& make_lab_client, const JournalPlace& place) {
  Journaling journaling(place, patient.patient_number);
  // The report of the order as it ended; its sample is added once it is known.
  const auto report = [&](Outcome outcome, std::optional<Outcome> shortfall) {
    return OrderReport{.outcome = outcome,
                       .shortfall = shortfall,
                       .patient_number = patient.patient_number,
                       .family_name = patient.family_name};
  };
  // Nothing is requested that the journal cannot hold.
  const auto journal_unusable = [&] {
    log_error("Order journal {} cannot be used, so no sample is requested for {} ({}): {}",
              dbg(path_text(journaling.journal_path())), log_text(patient.patient_number),
              log_text(patient.family_name), dbg(*journaling.unusable()));
    OrderReport unusable = report(Outcome::Retry, Outcome::JournalUnusable);
    unusable.journal = journaling.journal_path();
    unusable.journal_error = journaling.unusable();
    return unusable;
  };
  if (journaling.unusable()) return journal_unusable();
  const std::optional<JournalEntry>& earlier = journaling.earlier();
  if (earlier && earlier->step == OrderStep::Printed) {
    log_info("Sample {} for {} ({}) was ordered and printed before: nothing to do",
             log_text(earlier->sample_number), log_text(patient.patient_number),
             log_text(patient.family_name));
    OrderReport done = report(Outcome::Finished, std::nullopt);
    done.sample_number = earlier->sample_number;
    done.journaled = true;
    done.sample_id = earlier->sample_id;
    return done;
  }
  const bool resuming = earlier && earlier->step != OrderStep::Uncertain;
  if (resuming) {
    log_info("Resuming the order of sample {} for {} ({}): {}", log_text(earlier->sample_number),
             log_text(patient.patient_number), log_text(patient.family_name),
             resumed_step_text(earlier->step));
  } else {
    log_info("Requesting sample number for {} ({})", log_text(patient.patient_number),
             log_text(patient.family_name));
  }
  // An order that stops before its sample, when it has one already, is taken up from there.
  const Outcome not_sent = resuming ? journaling.abandoned_after_sample() : Outcome::Retry;

  auto created = make_lab_client();
  if (!created) {
    log_error("{}", dbg(created.error()));
    return report(not_sent, Outcome::LabService);
  }
  LabClientConfiguration lab = std::move(*created);
  lab.user_agent = std::string(kUserAgent);
  lab.bearer_token = settings.auth_token;

  IssuedSample sample;
  if (resuming) {
    sample = {earlier->sample_id, earlier->sample_number};
  } else {
    if (earlier) {
      log_warn(
          "The earlier request for {} ({}) got no reply that could be read: the lab service may "
          "have issued a sample for it then (see its portal); asking again",
          log_text(patient.patient_number), log_text(patient.family_name));
    }
    SampleNumberRequest request;
    request.patient_birthday = birthday_text(patient.birthday);
    request.patient_family_name = patient.family_name;
    request.patient_given_name = patient.given_name;
    request.patient_number = patient.patient_number;
    request.sex = wire_sex(patient.sex);

    // A kill from here until the reply is journaled leaves the order uncertain.
    if (!journaling.record_request()) return journal_unusable();
    auto issued = post_sample_number(lab, std::move(request));
    if (!issued) {
      log_error("sample number from server: {}", dbg(issued.error()));
      if (reply_lost(issued.error())) {
        OrderReport uncertain = report(Outcome::Uncertain, Outcome::Uncertain);
        uncertain.journaled = journaling.ok();
        return uncertain;
      }
      journaling.request_failed();
      if (refused_for_good(issued.error())) return report(Outcome::Refused, Outcome::Refused);
      return report(Outcome::Retry, Outcome::LabService);
    }
    log_info("Sample number is: {}", log_text(issued->full_sample_number));
    sample = {issued->sample_id.to_string(), issued->full_sample_number};
    journaling.record(OrderStep::SampleIssued, sample.id, sample.number);
  }
  // What the order is reported with from here on.
  const auto with_sample = [&](Outcome outcome, std::optional<Outcome> shortfall) {
    OrderReport ended = report(outcome, shortfall);
    ended.sample_number = sample.number;
    ended.journaled = journaling.ok();
    ended.sample_id = sample.id;
    return ended;
  };
  const auto printed = [&] { journaling.record(OrderStep::Printed, sample.id, sample.number); };

  const std::filesystem::path& pdf_dir = settings.pdf_dir;
  std::error_code ec;
  if (const auto looked_up = std::filesystem::status(pdf_dir, ec); ec) {
    std::error_code create_ec;
    std::filesystem::create_directories(pdf_dir, create_ec);
    if (create_ec) {
      log_error("PDF_DIR path created: {}", dbg(IoError::from_error_code(create_ec)));
      return with_sample(journaling.abandoned_after_sample(), Outcome::LabelNotStored);
    }
    // Labels carry patient data: the directory is its owner's alone (what the umask left of
    // the owner's rights).
    const auto created_dir = std::filesystem::status(pdf_dir, create_ec).permissions();
    if (!create_ec) {
      std::filesystem::permissions(pdf_dir, created_dir & std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, create_ec);
    }
  }

  const std::filesystem::path pdf_path = pdf_dir / (sample.id + ".pdf");
  std::error_code stored_ec;
  const bool stored = resuming && earlier->step == OrderStep::LabelStored &&
                      std::filesystem::is_regular_file(pdf_path, stored_ec);
  if (!stored) {
    auto reply = get_pdf_with_retries(lab, sample.id);
    if (!reply) {
      log_warn("While getting PDF {}", dbg(reply.error()));
      // Asking for it again would fail the same way: the order is as done as it gets.
      printed();
      return with_sample(Outcome::Finished, Outcome::LabelMissing);
    }
    auto bytes = reply->read_bytes();
    if (!bytes) {
      log_error("bytes: {}", dbg(bytes.error()));
      return with_sample(journaling.abandoned_after_sample(), Outcome::LabelNotStored);
    }
    if (auto written = write_file(*path_text(pdf_path), *bytes); !written) {
      const char* step =
          written.error().step == WriteStep::Create ? "created file" : "bytes written";
      log_error("{}: {}", step, dbg(written.error().error));
      return with_sample(journaling.abandoned_after_sample(), Outcome::LabelNotStored);
    }
    journaling.record(OrderStep::LabelStored, sample.id, sample.number);
  }
  auto run = print_pdf(pdf_path, settings.print_command, settings.print_wait, settings.auth_token);
  if (!run) {
    log_error("{}", abandonment_text(run.error()));
    return with_sample(journaling.abandoned_after_sample(), Outcome::PrintNotStarted);
  }
  // Whatever became of the print program, it was started: printing again could give a second
  // label for the same tube.
  printed();
  if (run->end == PrintRun::End::StillRunning) {
    return with_sample(Outcome::Finished, Outcome::PrintStillRunning);
  }
  if (run->status && !run->status->success()) {
    OrderReport failed = with_sample(Outcome::Finished, Outcome::PrintFailed);
    failed.print_status = *run->status;
    return failed;
  }
  return with_sample(Outcome::Finished, std::nullopt);
}

}  // namespace viduvorori
