#pragma once
// How orders and the handlings of GDT files end: the one set of names that the order, the file
// handling, what becomes of the file afterwards, and what the staff are told all speak.

namespace viduvorori {

// How a handling of a GDT file, or one order of it, ended.
//
// A handling's outcome says what becomes of its file (the first group). An order's outcome is
// the handling's as far as that order goes: Finished when it ran to its end (with or without a
// printed label), else Retry, Resume, Kept, Uncertain or Refused; the handling then ends there.
//
// Where an order or a file fell short (of a printed label, or of a deleted file) is told with
// the same names: the second group, which never says what becomes of a file, and Uncertain,
// Refused and Undeletable.
//
// A new kind of failure is an enumerator here, its texts for the staff (the notification, its
// urgency and the tray's line: failure_notices.cpp) and what becomes of its file (follow_up:
// monitoring.cpp). The switches over Outcome list every enumerator, so the compiler points at
// each of them.
enum class Outcome {
  // --- What becomes of the file ------------------------------------------------------------
  Finished,     // read and deleted, or not readable (logged): nothing is left to do with it
  Retry,        // an order stopped before the lab service issued a sample: the file stays,
                // and handling it again orders nothing twice
  Resume,       // an order stopped after its sample was issued and journaled: the file stays,
                // and handling it again goes on from where the order stopped
  Kept,         // an order stopped after a sample was issued that the journal does not hold
                // (its own, or an earlier order's of the file): only the next start takes the
                // file up again
  Uncertain,    // the request went out and no reply that could be read came back: the lab may
                // have issued a sample nobody knows of, so only the next start (or a change to
                // the file) takes it up again
  Refused,      // the lab service refused the request as it stands (a 4xx status): asking again
                // would be refused again, so the file waits for the next start or a change
  Undeletable,  // every order is done but the file could not be deleted: it is not ordered
                // again while it stays unchanged
  Skipped,      // the file at the path is not the one the caller announced (a newer file,
                // which its own event will bring)
  Busy,         // another running instance holds the file: it may give it up again (its order
                // failed), so the file is looked at again later
  Writing,      // a writer still has the file open: it is handled once the writer is done

  // --- Where an order or a file fell short, and nothing more ----------------------------------
  Unreadable,         // the GDT file could not be read: no order (the file is Finished)
  LabService,         // no sample: the lab client could not be made, or the service was not
                      // reachable or refused the request for now (Retry, Resume or Kept)
  LabelNotStored,     // the label could not be received whole or stored (Resume or Kept)
  PrintNotStarted,    // the print command could not be split, started or waited for (Resume
                      // or Kept)
  LabelMissing,       // the label's download failed: the order is Finished without a label
  PrintFailed,        // the print program ended with a status other than 0, or by a signal
  PrintStillRunning,  // the print program still ran after the longest wait: left running
  JournalUnusable,    // no sample was requested: the order journal could not be read, or could
                      // not take the record that a sample is being requested (Retry)
};

}  // namespace viduvorori
