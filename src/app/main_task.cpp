#include "app/main_task.hpp"

#include <cstdio>
#include <exception>
#include <optional>

#include "app/monitoring.hpp"
#include "app/one_instance.hpp"
#include "app/retry_schedule.hpp"
#include "app/stop_signals.hpp"
#include "check/check.hpp"
#include "config/configuration.hpp"
#include "config/env_file.hpp"
#include "desktop/failure_notices.hpp"
#include "desktop/label_list.hpp"
#include "desktop/local_clock.hpp"
#include "desktop/tray.hpp"
#include "desktop/tray_status.hpp"
#include "gdt/gdt.hpp"
#include "labclient/build_constants.hpp"
#include "orders/orders.hpp"
#include "support/content_digest.hpp"
#include "support/debug_form.hpp"
#include "support/environment.hpp"
#include "support/log.hpp"
#include "support/log_file.hpp"
#include "support/path_text.hpp"
#include "watch/dir_watcher.hpp"
#include "watch/gdt_path.hpp"

namespace viduvorori {
namespace {

// The order journal, beside the log in the working directory.
constexpr const char* kJournalName = "korvani.journal";
// The labels to print again, beside it.
constexpr const char* kLabelListName = "korvani.labels";

// The long-lived resources of the main task, released in the order the program needs:
// watcher, event receiver, quit receiver, tray icon, and last the watch for requests to end
// (on Windows the system may end the process as soon as that one is gone).
struct Resources {
  std::unique_ptr<StopSignals> stop_signals;
  std::optional<TrayParts> tray;
  std::optional<FailureNotifier> notifier;  // shows through the tray
  std::optional<WatcherParts> watcher;

  Resources() = default;
  Resources(const Resources&) = delete;
  Resources& operator=(const Resources&) = delete;
  ~Resources() { release(); }

  void release() {
    if (watcher) {
      watcher->watcher.reset();
      watcher->events.close();
      watcher.reset();
    }
    notifier.reset();
    if (tray) {
      tray->quit_receiver.close();
      tray->reprint_receiver.close();
      tray->tray.reset();
      tray.reset();
    }
    stop_signals.reset();
  }
};

// A notification that the system did not take costs one debug record.
void note_notification(const std::expected<void, std::string>& shown) {
  if (!shown) log_debug("Notification not shown: {}", dbg(shown.error()));
}

// What a handling needs besides the file.
struct HandlingContext {
  const EffectiveConfiguration& configuration;
  const OrderSettings& order_settings;
  FailureNotifier& notifier;
  OrderJournal& journal;
  TrayStatusKeeper& status;
  LabelList* labels;  // while monitoring: the labels to print again
};

// A label the order stored in PDF_DIR goes to the top of the labels to print again.
void note_label(LabelList* labels, const OrderReport& report) {
  if (!labels || !report.sample_id || !report.sample_number) return;
  StoredLabel label{*report.sample_id, *report.sample_number, report.patient_number,
                    report.family_name,
                    std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
  std::error_code error;
  if (!std::filesystem::is_regular_file(labels->pdf_path(label), error)) return;
  labels->add(std::move(label));
}

// The menu entries of the labels to print again, newest first.
std::vector<ReprintEntry> reprint_entries(LabelList& labels) {
  std::vector<ReprintEntry> entries;
  for (const auto& label : labels.current()) {
    entries.push_back({label_entry_text(label, local_clock_time(label.stored)), label.sample_id});
  }
  return entries;
}

// Prints a listed label again with the print command, as an order prints it.
void reprint_label(LabelList& labels, const ReprintRequest& request,
                   const OrderSettings& settings) {
  const auto pdf = labels.pdf_of(request.sample_id);
  if (!pdf) {
    log_warn("Label {} is no longer in PDF_DIR: not printed again", dbg(request.sample_id));
    return;
  }
  log_info("Printing label {} again", dbg(path_text(*pdf)));
  if (auto run = print_pdf(*pdf, settings.print_command, settings.print_wait, settings.auth_token);
      !run) {
    log_error("{}", abandonment_text(run.error()));
  }
}

// Ends the journal's entries of a file that is gone or done.
void end_journal_entries(OrderJournal& journal, const std::filesystem::path& path,
                         const std::optional<ContentDigest>& content) {
  if (auto ended = journal.end(path, content); !ended) {
    log_warn("Order journal cannot be written: {}", dbg(ended.error()));
  }
}

// One handling, fenced: whatever escapes it (an allocation that failed, say) costs that one
// file, which stays where it is, and never the program or the files after it. Its failures
// go to the notifier, and what happened to the tray's status.
HandledGdtFile handle_file(const std::filesystem::path& path,
                           const std::optional<FileIdentity>& announced,
                           const HandlingContext& context) {
  std::vector<OrderReport> failures;  // the reports of what fell short
  Outcome outcome = Outcome::Finished;
  // What the handling left at the path (it read the file's identity once).
  std::optional<FileIdentity> left;
  bool ended = false;
  std::optional<ContentDigest> content;
  // An order of the file that completed without the journal would be ordered again when the
  // file is: a later order's abandonment then leaves the file to the next start, as before.
  bool ordered_unjournaled = false;
  std::optional<FileIdentity> file_now;  // the file its claim read
  try {
    const HandledGdtFile handled = handle_gdt_file(
        path, announced, context.configuration.delay,
        [&](PatientData patient, const OrderPlace& place) {
          content = place.content;
          JournalPlace journal_place{&context.journal, std::nullopt};
          if (place.content)
            journal_place.origin = OrderOrigin{path, *place.content, place.position};
          // A done order's entry is the claimed file's.
          file_now = place.identity;
          if (file_now) journal_place.file_now = DoneFile::of(*file_now);
          const OrderReport report =
              complete_sample_order(std::move(patient), context.order_settings,
                                    &LabClientConfiguration::create_default, journal_place);
          note_label(context.labels, report);
          if (report.shortfall) failures.push_back(report);
          const bool retried =
              report.outcome == Outcome::Retry || report.outcome == Outcome::Resume;
          if (retried && ordered_unjournaled) return Outcome::Kept;
          if (report.outcome == Outcome::Finished && !report.journaled) {
            ordered_unjournaled = true;
          }
          return report.outcome;
        },
        [&](const GdtError&) { failures.push_back({.shortfall = Outcome::Unreadable}); },
        [&](const std::optional<ContentDigest>& done) {
          end_journal_entries(context.journal, path, done);
        });
    outcome = handled.outcome;
    left = handled.left;
    ended = true;
  } catch (const std::exception& error) {
    log_error("Handling {} failed: {}", dbg(path_text(path)), error.what());
  } catch (...) {
    log_error("Handling {} failed", dbg(path_text(path)));
  }
  // The staff hear once of a done file that stays: later handlings find it done.
  if (outcome == Outcome::Undeletable && content &&
      !context.journal.note_undeletable(
          path, *content, file_now ? std::optional(DoneFile::of(*file_now)) : std::nullopt)) {
    failures.push_back({.shortfall = Outcome::Undeletable});
  }
  // A handling that did not end tells nothing of the file: the path is looked at.
  if (!failures.empty()) {
    context.notifier.report(path, ended ? left : identify_file(path), failures);
  }
  context.status.after_handling(outcome, failures);
  return {outcome, left};
}

// Takes the tray's quit command if it has come, and logs it.
bool quit_requested(Receiver<TrayMessage>& quit) {
  std::optional<TrayMessage> message;
  if (quit.try_receive(message) != Receiver<TrayMessage>::Poll::Value) return false;
  log_info("Normal exit (tray)");
  return true;
}

// Whether the command line asks for --check (which reports a .env it cannot load rather than
// ending on it).
bool asks_for_check(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--check") return true;
  }
  return false;
}

// --check: looks at the set-up and shows what it found. Runs before the log is opened: an
// instance may be running in the same directory.
std::expected<void, MainTaskEnd> run_check(const Args& args,
                                           std::expected<void, EnvError> env_loaded) {
  const CheckReport report = run_checks(CheckInputs{
      find_env_file(), std::move(env_loaded), args, &LabClientConfiguration::create_default,
      [](const std::filesystem::path& path) { return is_gdt_file(path); }, &probe_tray_host,
      get_env_var("XDG_CURRENT_DESKTOP").value_or("")});
  show_check_report(report);
  if (report.failed()) return std::unexpected(ChecksFailed{});
  return {};
}

}  // namespace

std::expected<void, MainTaskEnd> run_main_task(int argc, const char* const* argv) {
  auto env_loaded = load_env_file();
  if (!env_loaded && !asks_for_check(argc, argv)) {
    return std::unexpected(TaskError{debug_form(env_loaded.error())});
  }
  auto args = parse_args(argc, argv);
  if (!args) return std::unexpected(args.error());
  if (args->check) return run_check(*args, std::move(env_loaded));
  if (!env_loaded) return std::unexpected(TaskError{debug_form(env_loaded.error())});
  auto configuration = resolve_configuration(*args);
  if (!configuration) return std::unexpected(configuration.error());
  set_configuration(std::move(*configuration));
  if (const std::string_view cause = withheld_digest_cause(); !cause.empty()) {
    withhold_digests(std::string(cause));
  }
  // Read once; everything below is handed what it needs of it.
  const EffectiveConfiguration settings = current_configuration();

  // Before the log is opened: a running instance writes it.
  const auto gdt_dir_locked = path_from_text(settings.gdt_dir);
  auto locks = take_instance_locks(
      ".", gdt_dir_locked,
      settings.monitor && !settings.dump_config ? InstanceKind::Monitor : InstanceKind::Once);
  if (!locks) {
    if (auto* elsewhere = std::get_if<HandledElsewhere>(&locks.error())) {
      return std::unexpected(std::move(*elsewhere));
    }
    return std::unexpected(TaskError{debug_form(std::get<IoError>(locks.error()))});
  }
  const LevelFilter threshold = settings.debug ? LevelFilter::Debug : LevelFilter::Info;
  if (auto opened = open_log("korvani.log", threshold); !opened) {
    return std::unexpected(TaskError{debug_form(opened.error())});
  }
  if (locks->gdt_directory_problem) {
    log_warn(
        "Cannot lock the GDT directory with {}: {}; only each file's own lock keeps other "
        "instances off",
        dbg(path_text(gdt_dir_locked / kGdtDirectoryLockName)), dbg(*locks->gdt_directory_problem));
  }

  if (settings.dump_config) {
    dump_configuration();
    return {};
  }

  Resources resources;
  // The main task keeps a sender of its own, so the channel stays open while it runs.
  auto [stop_sender, stops] = make_channel<StopCause>(4);
  if (auto watching = watch_stop_signals(stop_sender); watching) {
    resources.stop_signals = std::move(*watching);
  } else {
    log_warn("Cannot watch for requests to end: {}", dbg(watching.error()));
  }
  auto tray = create_tray(stop_sender);
  if (!tray) return std::unexpected(tray.error());
  resources.tray.emplace(std::move(*tray));
  resources.notifier.emplace([&tray = *resources.tray->tray](TrayNotification notification) {
    tray.notify(std::move(notification), note_notification);
  });

  // A print program is not waited for once the program is to end.
  Receiver<TrayMessage>& quit = resources.tray->quit_receiver;
  const PrintWait print_wait{print_wait_longest(),
                             [&quit, &stops] { return quit.ready() || stops.ready(); }};

  TrayStatusKeeper tray_status(
      [&tray = *resources.tray->tray](TrayStatus status) { tray.show_status(std::move(status)); },
      &local_clock_time);

  const OrderSettings order_settings{settings.auth_token, path_from_text(settings.pdf_dir),
                                     settings.print_command, print_wait};
  run_pdf_retention(order_settings.pdf_dir, settings.pdf_keep_seconds, utc_now());
  OrderJournal journal(kJournalName);
  // Kept only where the menu offers it: a run without --monitor writes no list.
  std::optional<LabelList> labels;
  const auto offer_reprints = [&] {
    if (labels) resources.tray->tray->offer_reprints(reprint_entries(*labels));
  };
  if (settings.monitor) {
    labels.emplace(kLabelListName, order_settings.pdf_dir);
    offer_reprints();
  }

  const std::filesystem::path gdt_dir = path_from_text(settings.gdt_dir);
  auto watcher = create_watcher(gdt_dir);
  if (!watcher) return std::unexpected(TaskError{debug_form(watcher.error())});
  resources.watcher.emplace(std::move(*watcher));
  // Only once GDT_DIR is there: a start that ends for a missing one leaves the journal alone.
  journal.compact();

  const bool monitor = settings.monitor;
  const HandlingContext context{settings, order_settings, *resources.notifier,
                                journal,  tray_status,    labels ? &*labels : nullptr};
  const auto handle = [&](const std::filesystem::path& path,
                          const std::optional<FileIdentity>& announced) {
    HandledGdtFile handled = handle_file(path, announced, context);
    offer_reprints();
    return handled;
  };
  RetrySchedule retries(first_retry_wait());
  retries.on_change([&] { tray_status.retries_changed(retries.size(), retries.next_due()); });
  bool stopped = stop_requested(stops);
  log_debug("Checking for existing files on startup");
  auto scanned = stopped ? std::expected<void, IoError>()
                         : scan_existing_files(gdt_dir, [&](const std::filesystem::path& path) {
                             HandledGdtFile handled = handle(path, std::nullopt);
                             if (monitor) follow_up(handled_at(path, std::move(handled)), retries);
                             stopped = stop_requested(stops) || quit_requested(quit);
                             return stopped ? ScanStep::Stop : ScanStep::Next;
                           });
  if (!scanned) return std::unexpected(TaskError{debug_form(scanned.error())});
  if (stopped) return {};

  if (!monitor) {
    log_info("Shuting down, no monitor command line argument given");
    return {};
  }
  run_monitoring_loop({resources.tray->quit_receiver, resources.watcher->events, stops,
                       &resources.tray->reprint_receiver,
                       [&](const ReprintRequest& request) {
                         reprint_label(*labels, request, order_settings);
                         offer_reprints();
                       }},
                      gdt_dir, retries, handle, [&](const std::filesystem::path& path) {
                        end_journal_entries(journal, path, std::nullopt);
                      });
  return {};
}

ProgramEnd run_program_end(int argc, const char* const* argv) {
  const auto result = run_main_task(argc, argv);
  if (result) return {0};
  const MainTaskEnd& end = result.error();
  if (const auto* error = std::get_if<TaskError>(&end)) {
    std::fprintf(stderr, "Error: %s\n", error->debug_form.c_str());
    return {1};
  }
  if (const auto* fatal = std::get_if<FatalError>(&end)) {
    std::fprintf(stderr, "%s\n", fatal->message.c_str());
    return {101};
  }
  if (const auto* elsewhere = std::get_if<HandledElsewhere>(&end)) {
    std::fprintf(stderr, "%s\n", elsewhere->message.c_str());
    return {0, true};
  }
  if (std::holds_alternative<ChecksFailed>(end)) return {1};
  return {std::get<CommandLineExit>(end).status};
}

int run_program(int argc, const char* const* argv) { return run_program_end(argc, argv).status; }

}  // namespace viduvorori
