"""One GDT file in, exactly one sample out, or the file kept: under the ways files really
arrive (written in pieces, one name reused for every order, replaced while an order runs), the
ways a session ends (SIGTERM, the display gone), a second running instance, and a lab service
that fails for a moment."""

import os
import shutil
import signal
import sys
import time
import unittest
from pathlib import Path

from harness import RECORDER, Desktop, LabDesktopTest, wait_until

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "demo"))
import gdt_samples  # noqa: E402

FAMILY_NAMES = ["Müller", "Schäfer", "Weiß", "Šimek", "Groß", "Öztürk", "Žabka"]
GIVEN_NAMES = ["Jürgen", "Renée", "Œda", "Zoë", "Ludwig", "Bärbel"]
SEXES = [("M", "MALE"), ("W", "FEMALE"), ("D", "DIVERSE"), ("X", "UNKNOWN")]


def patient(n):
    """The request the program should send for patient n: every field differs between
    neighbours, and every fifth patient has no birthday."""
    birthday = None if n % 5 == 4 else f"{1940 + n}-{1 + n % 12:02d}-{1 + n % 28:02d}"
    return {"patientBirthday": birthday,
            "patientFamilyName": f"{FAMILY_NAMES[n % len(FAMILY_NAMES)]}-{n}",
            "patientGivenName": GIVEN_NAMES[n % len(GIVEN_NAMES)] + "x" * (n % 3),
            "patientNumber": str(1000 + n),
            "sex": SEXES[n % len(SEXES)][1]}


def gdt_bytes(n):
    """Patient n's master-data file, as the practice software writes it."""
    request = patient(n)
    birthday = request["patientBirthday"]
    return gdt_samples.lines(gdt_samples.master_data_3x(
        request["patientNumber"], request["patientFamilyName"], request["patientGivenName"],
        birthday.replace("-", "") if birthday else None, SEXES[n % len(SEXES)][0]))


def write_line_by_line(path, data, pause=0.02):
    """One writer keeps the file open and writes it one line at a time, as a practice's
    software does."""
    with open(path, "wb") as writer:
        for line in data.splitlines(keepends=True):
            writer.write(line)
            writer.flush()
            time.sleep(pause)


def replace_by_rename(path, data):
    temporary = path.with_suffix(".tmp")
    temporary.write_bytes(data)
    os.replace(temporary, path)


def replace_by_delete_and_create(path, data):
    path.unlink()
    path.write_bytes(data)


class ExactlyOnceTest(LabDesktopTest):
    def setUp(self):
        super().setUp()
        # The recorder writes its arguments next to the PDF it was given: a printed label.
        self.print_command = f'{RECORDER} "%s.args" "%s"'

    def start(self, *args, env=None, cwd=None):
        program = self.start_program("--debug", *args, env=env, cwd=cwd)
        self.assertTrue(program.wait_for("Checking for existing files on startup"),
                        program.log())
        return program

    def drop(self, name, n):
        """Patient n's file arrives whole: written elsewhere, then moved in."""
        (self.outside / name).write_bytes(gdt_bytes(n))
        os.rename(self.outside / name, self.gdt / name)

    def labels(self):
        """The stored label PDFs, and those of them that were printed."""
        stored = sorted(self.pdf.glob("*.pdf")) if self.pdf.is_dir() else []
        return stored, [p for p in stored if Path(f"{p}.args").exists()]

    def wait(self, condition, what, program, timeout=30):
        self.assertTrue(wait_until(condition, timeout), f"{what}; the log:\n{program.log()}")

    def posted_after(self, count, program, timeout=30):
        self.wait(lambda: len(self.labsim.posted()) >= count,
                  f"no {count} sample-number request(s) arrived", program, timeout)


class HowFilesArrive(ExactlyOnceTest):
    def test_file_written_line_by_line_and_not_printable_orders_one_sample(self):
        # The order is abandoned after the lab issued its sample: every further handling of
        # the same file would order another one.
        self.write_env(PRINT_COMMAND="/no/such/printer %s")
        program = self.start("--monitor")
        write_line_by_line(self.gdt / "order.gdt", gdt_bytes(1), pause=0.05)
        # Events are handled in order: once a file written after it has been handled, every
        # event of the first file has been too. An empty GDT file orders nothing and is deleted.
        (self.gdt / "zz-last.gdt").write_bytes(b"")

        def last_handled():
            messages = program.messages()
            tried = [i for i, m in enumerate(messages)
                     if m.startswith("Trying to read ") and "zz-last.gdt" in m]
            return bool(tried) and "end of handling" in messages[tried[-1]:]
        self.wait(last_handled, "the file dropped last was not handled", program)
        run = program.end()

        self.assertEqual(self.labsim.posted(), [patient(1)])
        self.assertEqual(self.labsim.samples_issued(), 1)
        self.assertTrue((self.gdt / "order.gdt").exists())
        self.assertEqual([m for level, m in run.records()
                          if level == "ERROR" and m.startswith("Failed to load GDT file")], [],
                         run.log)

    def test_twenty_orders_under_one_name_written_line_by_line(self):
        self.write_env()
        program = self.start("--monitor")
        order = self.gdt / "order.gdt"
        for n in range(20):
            write_line_by_line(order, gdt_bytes(n))
            # The practice software writes the next order the moment the program took the last,
            # while whatever the program still does about the last one may be going on.
            self.assertTrue(wait_until(lambda: not order.exists(), 30, interval=0.001),
                            f"order {n} was not taken; the log:\n{program.log()}")
            self.assertEqual(self.labsim.posted(), [patient(i) for i in range(n + 1)],
                             f"after order {n}")
        program.end()
        self.assertEqual(self.labsim.samples_issued(), 20)

    def check_replaced_during_a_slow_order(self, replace):
        self.write_env(PRINT_COMMAND=self.print_command)
        program = self.start("--monitor")
        self.labsim.misbehave("samplenumber", times=1, head_delay_ms=3000)
        order = self.gdt / "order.gdt"
        order.write_bytes(gdt_bytes(1))
        self.posted_after(1, program)
        replace(order, gdt_bytes(2))
        self.wait(lambda: len(self.labsim.posted()) >= 2 and not order.exists(),
                  "the replacing file was not ordered and deleted", program)
        run = program.end()

        self.assertEqual(self.labsim.posted(), [patient(1), patient(2)], run.log)
        self.assertEqual(self.labsim.samples_issued(), 2)
        stored, printed = self.labels()
        self.assertEqual((len(stored), len(printed)), (2, 2))
        self.assertFalse(order.exists())

    def test_file_replaced_by_a_rename_during_a_slow_order(self):
        self.check_replaced_during_a_slow_order(replace_by_rename)

    def test_file_deleted_and_written_again_during_a_slow_order(self):
        self.check_replaced_during_a_slow_order(replace_by_delete_and_create)

    def test_two_instances_on_one_directory_order_each_file_once(self):
        self.without_directory_lock()
        self.write_env()
        second_work = self.root / "work2"
        second_work.mkdir()
        shutil.copy(self.work / ".env", second_work / ".env")
        # A slow reply keeps each file in handling long enough for the other instance to
        # reach it.
        self.labsim.misbehave("samplenumber", head_delay_ms=300)
        programs = [self.start("--monitor"), self.start("--monitor", cwd=second_work)]
        for n in range(10):
            self.drop(f"p{n}.gdt", n)
        self.wait(lambda: not any(self.gdt_entries()), "not every file was taken", programs[0],
                  timeout=90)
        for program in programs:
            program.end()

        posted = sorted(self.labsim.posted(), key=lambda p: p["patientNumber"])
        self.assertEqual(posted, [patient(n) for n in range(10)])
        self.assertEqual(self.labsim.samples_issued(), 10)


class EndingDuringAnOrder(ExactlyOnceTest):
    def check_order_completes(self, end, cause, env=None):
        """Ends the program by `end` while its order waits for the lab: the order completes,
        the program ends normally, and a second start has nothing left to order."""
        self.write_env(PRINT_COMMAND=self.print_command)
        program = self.start("--monitor", env=env)
        self.labsim.misbehave("samplenumber", head_delay_ms=3000)
        self.drop("order.gdt", 1)
        self.posted_after(1, program)
        end(program)
        run = program.wait(60)

        self.assertEqual(run.status, 0, f"{run.stderr}\n{run.log}")
        stored, printed = self.labels()
        self.assertEqual((len(stored), len(printed)), (1, 1), run.log)
        self.assertFalse((self.gdt / "order.gdt").exists())
        self.assertTrue(any(level == "INFO" and "Normal exit" in m and cause in m.lower()
                            for level, m in run.records()), run.log)

        self.labsim.behave()
        again = self.run_program()
        self.assertEqual(again.status, 0, again.stderr)
        self.assertEqual(self.labsim.posted(), [patient(1)])
        self.assertEqual(self.labsim.samples_issued(), 1)

    def test_sigterm_during_an_order(self):
        self.check_order_completes(lambda program: program.send_signal(signal.SIGTERM),
                                   "sigterm")

    def test_display_gone_during_an_order(self):
        desktop = Desktop().start()
        self.addCleanup(desktop.stop)
        env = dict(self.clean_env(with_display=False), **desktop.env)
        self.check_order_completes(lambda program: desktop.stop_display(), "display", env=env)

    def test_sigterm_without_monitor_ends_the_scan_after_the_file_in_progress(self):
        for n in range(3):
            (self.gdt / f"p{n}.gdt").write_bytes(gdt_bytes(n))
        before = {p.name: (p.read_bytes(), p.stat().st_mtime_ns) for p in self.gdt_entries()}
        self.write_env(PRINT_COMMAND=self.print_command)
        self.labsim.misbehave("samplenumber", head_delay_ms=3000)
        program = self.start()
        self.posted_after(1, program)
        program.send_signal(signal.SIGTERM)
        run = program.wait(60)

        self.assertEqual(run.status, 0, f"{run.stderr}\n{run.log}")
        posted = self.labsim.posted()
        self.assertEqual(len(posted), 1, posted)
        taken = f"p{int(posted[0]['patientNumber']) - 1000}.gdt"
        after = {p.name: (p.read_bytes(), p.stat().st_mtime_ns) for p in self.gdt_entries()}
        self.assertEqual(after, {name: state for name, state in before.items() if name != taken})
        stored, printed = self.labels()
        self.assertEqual((len(stored), len(printed)), (1, 1), run.log)
        self.assertTrue(any(level == "INFO" and "sigterm" in m.lower()
                            for level, m in run.records()), run.log)


class LabFailures(ExactlyOnceTest):
    def test_lab_down_for_the_first_attempt_while_monitoring(self):
        self.write_env(PRINT_COMMAND=self.print_command)
        program = self.start("--monitor")
        self.labsim.misbehave("samplenumber", times=1, status=503)
        self.drop("order.gdt", 1)
        # The retry comes about a minute after the failed attempt.
        self.wait(lambda: not (self.gdt / "order.gdt").exists(),
                  "the order was not tried again", program, timeout=120)
        run = program.end()

        self.assertEqual(self.labsim.posted(), [patient(1), patient(1)], run.log)
        self.assertEqual(self.labsim.samples_issued(), 1)
        stored, printed = self.labels()
        self.assertEqual((len(stored), len(printed)), (1, 1), run.log)

    def test_order_abandoned_after_the_sample_goes_on_with_that_sample(self):
        self.write_env(PRINT_COMMAND="/no/such/printer %s")
        program = self.start("--monitor")
        self.drop("order.gdt", 1)
        self.wait(lambda: any(level == "INFO" and "goes on from there in 60 s, without a new "
                              "sample" in m for level, m in program.records()),
                  "no record that the order goes on from its sample", program)
        self.assertNotIn("waits for the next start", program.log())
        # A retry would order a second sample; none may come.
        self.assertFalse(wait_until(lambda: len(self.labsim.posted()) > 1, timeout=5),
                         program.log())
        run = program.end()

        self.assertEqual(self.labsim.posted(), [patient(1)], run.log)
        self.assertEqual(self.labsim.samples_issued(), 1)
        self.assertTrue((self.gdt / "order.gdt").exists())

    def test_request_refused_as_it_stands_is_not_retried_until_the_next_start(self):
        self.write_env(PRINT_COMMAND=self.print_command)
        program = self.start("--monitor")
        self.labsim.misbehave("samplenumber", times=1, status=400,
                              body='{"message":"patientBirthday"}')
        self.drop("order.gdt", 1)
        self.wait(lambda: any(level == "WARN" and "refused its order as it stands" in m
                              for level, m in program.records()),
                  "no record that the refusal is not retried", program)
        run = program.end()
        self.assertNotIn("trying again in", run.log)
        self.assertEqual(self.labsim.posted(), [patient(1)], run.log)
        self.assertTrue((self.gdt / "order.gdt").exists())

        # The next start sends it again (the practice may have mended the patient's data).
        run = self.run_program()
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(self.labsim.posted(), [patient(1), patient(1)], run.log)
        self.assertFalse((self.gdt / "order.gdt").exists())

    def order_with_pdf_misbehaving(self, **behaviour):
        (self.gdt / "order.gdt").write_bytes(gdt_bytes(1))
        self.write_env(PRINT_COMMAND=self.print_command)
        self.labsim.misbehave("pdf", **behaviour)
        run = self.run_program()
        self.assertEqual(run.status, 0, run.stderr)
        self.assertFalse((self.gdt / "order.gdt").exists())
        self.assertEqual(self.labsim.samples_issued(), 1)
        return run

    def test_pdf_download_answered_503_once_is_tried_again(self):
        run = self.order_with_pdf_misbehaving(times=1, status=503)
        stored, printed = self.labels()
        self.assertEqual((len(stored), len(printed)), (1, 1), run.log)
        self.assertEqual(self.labsim.pdf_requests(), 2)
        self.assertFalse(any(m.startswith("While getting PDF") for m in run.messages()), run.log)

    def test_pdf_download_answered_404_every_time_is_given_up_after_three(self):
        run = self.order_with_pdf_misbehaving(status=404, body="[]")
        self.assertEqual(self.labsim.pdf_requests(), 3)
        self.assertIn(("WARN", 'While getting PDF ResponseError(ResponseContent { status: 404, '
                               'content: "[]", entity: Some(Status404) })'), run.records())
        self.assertEqual(self.labels(), ([], []))


if __name__ == "__main__":
    unittest.main()
