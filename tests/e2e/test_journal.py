"""One GDT file in, one sample out, across runs of the program: an order that stopped after the
lab issued its sample (the process killed, the print program missing, the label directory
unusable, the lab failing for a later patient) goes on from where it stopped at the next
handling and never asks for a second sample; a reply that never came is not asked again by
itself; a done file that cannot be deleted is not ordered again; a damaged journal never
stops the program."""

import os
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

from harness import RECORDER, LabDesktopTest, wait_until

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_exactly_once import gdt_bytes, patient  # noqa: E402

# Print programs left running by a test carry this word, so that the test can end them.
SLEEPER = "viduvorori-e2e-sleeper"


def can_make_immutable(path):
    """Whether this machine lets the test make a file undeletable even for root."""
    path.write_bytes(b"")
    made = subprocess.run(["chattr", "+i", str(path)], capture_output=True).returncode == 0
    if made:
        subprocess.run(["chattr", "-i", str(path)], check=True)
    path.unlink()
    return made


class JournalTest(LabDesktopTest):
    def setUp(self):
        super().setUp()
        # The recorder writes its arguments next to the PDF it was given: a printed label.
        self.print_command = f'{RECORDER} "%s.args" "%s"'
        self.order = self.gdt / "order.gdt"
        self.addCleanup(lambda: subprocess.run(["pkill", "-f", SLEEPER]))

    def labels(self):
        """The stored label PDFs, and those of them that were printed."""
        stored = sorted(self.pdf.glob("*.pdf")) if self.pdf.is_dir() else []
        return stored, [p for p in stored if Path(f"{p}.args").exists()]

    def run_ok(self, *args, **kwargs):
        run = self.run_program(*args, **kwargs)
        self.assertEqual(run.status, 0, run.stderr + run.log)
        return run

    def assert_one_sample_printed(self, run):
        self.assertEqual(self.labsim.posted(), [patient(1)], run.log)
        self.assertEqual(self.labsim.samples_issued(), 1)
        stored, printed = self.labels()
        self.assertEqual((len(stored), len(printed)), (1, 1), run.log)
        self.assertFalse(self.order.exists(), run.log)

    def kill(self, program):
        program.process.send_signal(signal.SIGKILL)
        return program.wait()


class KilledAndStartedAgain(JournalTest):
    def test_killed_while_the_label_downloads(self):
        self.write_env(PRINT_COMMAND=self.print_command)
        self.order.write_bytes(gdt_bytes(1))
        self.labsim.misbehave("pdf", times=1, head_delay_ms=5000)
        program = self.start_program()
        self.assertTrue(program.wait_for("Sample number is"), program.log())
        time.sleep(0.3)
        self.kill(program)
        self.assertTrue(self.order.exists())

        run = self.run_ok()
        self.assert_one_sample_printed(run)
        self.assertTrue(any(m.startswith("Resuming the order of sample") for m in run.messages()),
                        run.log)

    def test_killed_while_the_label_prints(self):
        self.write_env(PRINT_COMMAND=self.print_command)
        self.order.write_bytes(gdt_bytes(1))
        env = dict(self.clean_env(), ARG_RECORDER_SLEEP_MS="4000")
        program = self.start_program(env=env)
        self.assertTrue(wait_until(lambda: self.labels()[1], 20), program.log())
        self.kill(program)
        for args in self.pdf.glob("*.args"):
            args.unlink()

        run = self.run_ok()
        self.assert_one_sample_printed(run)
        self.assertIn("its label was stored, not printed", run.log)

    def test_killed_after_the_print_before_the_file_is_deleted(self):
        if not can_make_immutable(self.root / "probe"):
            self.skipTest("chattr +i is not available here")
        # The print program prints, then keeps the GDT file from being deleted: the program
        # stands between the print and the deletion when it is killed.
        count = self.root / "prints"
        script = self.root / "print.sh"
        script.write_text(f'chattr +i "{self.order}" && echo >> "{count}" && '
                          f'exec "{RECORDER}" "$1.args" "$1"\n')
        self.write_env(PRINT_COMMAND=f"/bin/sh {script} %s")
        self.order.write_bytes(gdt_bytes(1))
        self.addCleanup(lambda: subprocess.run(["chattr", "-i", str(self.order)]))
        program = self.start_program("--debug", "--monitor")
        self.assertTrue(program.wait_for("Failed to remove GDT file"), program.log())
        self.kill(program)
        subprocess.run(["chattr", "-i", str(self.order)], check=True)

        run = self.run_ok()
        self.assert_one_sample_printed(run)
        self.assertEqual(count.read_text().count("\n"), 1, "printed once")
        self.assertTrue(any("was ordered and printed before" in m for m in run.messages()),
                        run.log)


class MendedBetweenRuns(JournalTest):
    def check_mended(self, broken, mended, step):
        self.order.write_bytes(gdt_bytes(1))
        self.write_env(**broken)
        first = self.run_ok()
        self.assertTrue(self.order.exists(), first.log)
        self.assertEqual(self.labsim.samples_issued(), 1)

        self.write_env(**mended)
        run = self.run_ok()
        self.assert_one_sample_printed(run)
        self.assertIn(step, run.log)

    def test_print_program_missing_then_fixed(self):
        self.check_mended({"PRINT_COMMAND": "/no/such/printer %s"},
                          {"PRINT_COMMAND": self.print_command},
                          "its label was stored, not printed")

    def test_pdf_dir_unusable_then_fixed(self):
        (self.root / "plain").write_text("not a directory")
        self.check_mended({"PDF_DIR": str(self.root / "plain" / "pdf"),
                           "PRINT_COMMAND": self.print_command},
                          {"PRINT_COMMAND": self.print_command},
                          "its label was not stored")

    def test_the_same_content_after_completion_is_a_new_order(self):
        self.write_env(PRINT_COMMAND=self.print_command)
        for _ in range(2):
            self.order.write_bytes(gdt_bytes(1))
            self.run_ok()
            self.assertFalse(self.order.exists())
        self.assertEqual(self.labsim.posted(), [patient(1), patient(1)])
        self.assertEqual(len(self.labels()[1]), 2)

    def test_a_kept_file_deleted_by_staff_ends_its_order(self):
        self.order.write_bytes(gdt_bytes(1))
        self.write_env(PRINT_COMMAND="/no/such/printer %s")
        self.run_ok()
        self.order.unlink()
        self.write_env(PRINT_COMMAND=self.print_command)
        run = self.run_ok()
        ended = [m for level, m in run.records()
                 if level == "INFO" and m.startswith("Order of sample ")]
        self.assertEqual(len(ended), 1, run.log)
        self.assertIn("for patient 1001 ends: its GDT file", ended[0])
        self.assertIn("is gone", ended[0])
        # Written again, the same content is a new order.
        self.order.write_bytes(gdt_bytes(1))
        self.run_ok()
        self.assertEqual(self.labsim.posted(), [patient(1), patient(1)])
        self.assertFalse(self.order.exists())

    def test_a_done_file_that_cannot_be_deleted_is_not_ordered_again(self):
        if not can_make_immutable(self.root / "probe"):
            self.skipTest("chattr +i is not available here")
        self.write_env(PRINT_COMMAND=self.print_command)
        self.order.write_bytes(gdt_bytes(1))
        subprocess.run(["chattr", "+i", str(self.order)], check=True)
        self.addCleanup(lambda: subprocess.run(["chattr", "-i", str(self.order)]))
        for _ in range(2):
            self.run_ok()
        program = self.start_program("--debug", "--monitor")
        self.assertTrue(program.wait_for("Checking for existing files on startup"),
                        program.log())
        self.assertTrue(program.wait_for("end of handling"), program.log())
        run = program.end()
        self.assertEqual(self.labsim.posted(), [patient(1)], run.log)
        self.assertEqual(len(self.labels()[1]), 1)
        self.assertIn("is done but could not be deleted", run.log)


class WhileMonitoring(JournalTest):
    def test_two_patients_the_second_failing_is_resumed_without_reordering_the_first(self):
        self.write_env(PRINT_COMMAND=self.print_command)
        env = dict(self.clean_env(), ARG_RECORDER_SLEEP_MS="1500")
        program = self.start_program("--debug", "--monitor", env=env)
        self.assertTrue(program.wait_for("Checking for existing files on startup"),
                        program.log())
        (self.outside / "two.gdt").write_bytes(gdt_bytes(1) + gdt_bytes(2))
        os.rename(self.outside / "two.gdt", self.gdt / "two.gdt")
        # The second patient's request fails while the first patient's label prints.
        self.assertTrue(wait_until(lambda: len(self.labsim.posted()) == 1, 20), program.log())
        self.labsim.misbehave("samplenumber", times=1, status=503)
        self.assertTrue(program.wait_for("No sample number for "), program.log())
        # The retry comes about a minute after the failed attempt.
        self.assertTrue(wait_until(lambda: not (self.gdt / "two.gdt").exists(), 120),
                        program.log())
        run = program.end()
        self.assertEqual(self.labsim.posted(), [patient(1), patient(2), patient(2)], run.log)
        self.assertEqual(self.labsim.samples_issued(), 2)
        self.assertEqual(len(self.labels()[1]), 2)
        self.assertIn("was ordered and printed before: nothing to do", run.log)


class LostReplies(JournalTest):
    def check_lost_reply(self, **behaviour):
        self.write_env(PRINT_COMMAND=self.print_command)
        program = self.start_program("--debug", "--monitor")
        self.assertTrue(program.wait_for("Checking for existing files on startup"),
                        program.log())
        self.labsim.misbehave("samplenumber", times=1, **behaviour)
        self.order.write_bytes(gdt_bytes(1))
        self.assertTrue(program.wait_for("sample number from server: ", timeout=60),
                        program.log())
        self.assertTrue(program.wait_for(f'Some("{self.order}") waits for the next start'),
                        program.log())
        # Nothing asks again by itself: a second sample may be all it would get.
        self.assertFalse(wait_until(lambda: len(self.labsim.posted()) > 1, timeout=3))
        run = program.end()
        self.assertEqual(len(self.labsim.posted()), 1, run.log)
        self.assertTrue(self.order.exists())
        self.assertIn("the lab service may have issued a sample for it", run.log)

        # The next start asks again, saying so.
        run = self.run_ok()
        self.assertEqual(len(self.labsim.posted()), 2, run.log)
        self.assertTrue(any(level == "WARN" and "got no reply that could be read" in m
                            for level, m in run.records()), run.log)
        self.assertFalse(self.order.exists())

    def test_reply_cut_after_its_head(self):
        self.check_lost_reply(cut_body=True)

    def test_no_reply_within_the_timeout(self):
        self.check_lost_reply(head_delay_ms=32000)


class PrintProgramThatDoesNotEnd(JournalTest):
    def setUp(self):
        super().setUp()
        self.write_env(PRINT_COMMAND=f'/bin/sh -c "exec sleep 1000" {SLEEPER} %s')
        self.order.write_bytes(gdt_bytes(1))

    def test_sigterm_ends_the_program_at_once(self):
        program = self.start_program("--debug", "--monitor")
        self.assertTrue(wait_until(lambda: self.labels()[0], 20), program.log())
        time.sleep(0.3)
        started = time.monotonic()
        run = program.end(timeout=20)
        self.assertEqual(run.status, 0, run.log)
        self.assertLess(time.monotonic() - started, 10, "the program did not end at once")
        self.assertFalse(self.order.exists(), run.log)
        self.assertIn("Print command left running, the program is to end", run.log)
        self.assertEqual(self.labsim.posted(), [patient(1)], run.log)

    def test_past_its_bound_it_is_left_running(self):
        # The print program left running keeps the standard streams it inherited: the run's
        # output goes to files, not to pipes that would stay open.
        run = self.start_program().wait(30)
        self.assertEqual(run.status, 0, run.stderr + run.log)
        self.assertEqual(self.labsim.posted(), [patient(1)], run.log)
        self.assertFalse(self.order.exists(), run.log)
        self.assertTrue(any(level == "WARN" and m.startswith("Print command still running after")
                            for level, m in run.records()), run.log)


class DamagedJournal(JournalTest):
    def test_a_cut_or_garbled_journal_never_stops_the_program(self):
        self.order.write_bytes(gdt_bytes(1))
        self.write_env(PRINT_COMMAND="/no/such/printer %s")
        self.run_ok()
        journal = self.work / "korvani.journal"
        whole = journal.read_bytes()
        last = whole.rstrip(b"\n").rfind(b"\n") + 1
        offsets = sorted({last, last + 1, last + 16, last + 17, len(whole) - 2, len(whole) - 1,
                          (last + len(whole)) // 2})
        for cut in offsets:
            journal.write_bytes(whole[:cut])
            self.run_ok()
        for garbage in (b"\x00" * 64, b"0123456789abcdef {}\n", b"not a record\n"):
            journal.write_bytes(whole + garbage)
            run = self.run_ok()
            self.assertTrue(any(level == "WARN" and "is damaged and skipped" in m
                                for level, m in run.records()), run.log)
        # Whatever was cut, one sample was issued before, and it is the one the label shows.
        self.write_env(PRINT_COMMAND=self.print_command)
        run = self.run_ok()
        self.assertEqual(self.labsim.samples_issued(), 1, run.log)
        self.assertFalse(self.order.exists())

    def test_the_journal_is_its_owners_alone(self):
        self.order.write_bytes(gdt_bytes(1))
        self.write_env(PRINT_COMMAND="/no/such/printer %s")
        old = os.umask(0o022)
        try:
            self.run_ok()
        finally:
            os.umask(old)
        self.assertEqual(oct((self.work / "korvani.journal").stat().st_mode & 0o777), oct(0o600))


if __name__ == "__main__":
    unittest.main()
