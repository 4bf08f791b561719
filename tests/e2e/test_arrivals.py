"""GDT files as they really reach the directory: odd entries beside them, files written in
several sessions, files held open, names in the practice software's own code page, a second
instance that has the file first."""

import os
import shutil
import signal
import sys
import threading
import time
import unittest
from pathlib import Path

from harness import LabDesktopTest, NotificationService, wait_until

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "demo"))
import gdt_samples  # noqa: E402


def patient(n):
    """The request the program should send for patient n."""
    return {"patientBirthday": f"{1950 + n}-04-03", "patientFamilyName": f"Müller-{n}",
            "patientGivenName": "Jürgen", "patientNumber": str(4700 + n), "sex": "MALE"}


def fields_3x(n):
    return gdt_samples.master_data_3x(str(4700 + n), f"Müller-{n}", "Jürgen",
                                      f"{1950 + n}0403", "M")


def gdt_bytes(n):
    return gdt_samples.lines(fields_3x(n))


def gdt_21_bytes(n):
    """A GDT 2.1-style file whose sentence length field (8100) gives its true length."""
    fields = gdt_samples.flat_21(str(4700 + n), f"Müller-{n}", "Jürgen", f"{1950 + n}0403", "1")
    length = len(gdt_samples.lines(fields))
    return gdt_samples.lines([(i, f"{length:05d}" if i == "8100" else c) for i, c in fields])


def append_line_by_line(path, data, pause=0.1):
    """Appends one line at a time, each in an open-write-close of its own, as a batch script's
    `echo ... >> file` does."""
    for line in data.splitlines(keepends=True):
        with open(path, "ab") as writer:
            writer.write(line)
        time.sleep(pause)


class ArrivalTest(LabDesktopTest):
    def start(self, *args, cwd=None):
        program = self.start_program("--debug", *args, cwd=cwd)
        self.assertTrue(program.wait_for("Checking for existing files on startup"),
                        program.log())
        return program

    def wait(self, condition, what, program, timeout=30):
        self.assertTrue(wait_until(condition, timeout), f"{what}; the log:\n{program.log()}")

    def ordered(self, program, count=1, timeout=30):
        """Waits until `count` sample-number requests arrived and the program handled them."""
        self.wait(lambda: len(self.labsim.posted()) >= count
                  and program.messages().count("end of handling") >= 1,
                  f"no {count} order(s)", program, timeout)

    def errors(self, run):
        return [m for level, m in run.records() if level == "ERROR"]


class OddEntries(ArrivalTest):
    def test_pipes_are_left_alone_and_never_hold_up_other_files_or_the_end(self):
        os.mkfifo(self.gdt / "pipe.gdt")
        os.mkfifo(self.outside / "target")
        os.symlink(self.outside / "target", self.gdt / "link.gdt")
        (self.gdt / "a.gdt").write_bytes(gdt_bytes(1))
        self.write_env()
        program = self.start("--monitor")
        self.ordered(program)
        os.mkfifo(self.gdt / "later.gdt")
        (self.gdt / "b.gdt").write_bytes(gdt_bytes(2))
        self.ordered(program, 2)
        run = program.end(timeout=10)

        self.assertEqual(run.status, 0, run.log)
        self.assertEqual(sorted(self.labsim.posted(), key=lambda p: p["patientNumber"]),
                         [patient(1), patient(2)])
        for name in ("pipe.gdt", "link.gdt", "later.gdt"):
            named = [m for m in self.errors(run) if f"{name}\")" in m]
            self.assertEqual(len(named), 1, run.log)
            self.assertIn("not a regular file", named[0])
            self.assertTrue((self.gdt / name).exists() or (self.gdt / name).is_symlink())


class UnfinishedFiles(ArrivalTest):
    def check_appended(self, data):
        self.write_env()
        program = self.start("--monitor")
        order = self.gdt / "order.gdt"
        writer = threading.Thread(target=append_line_by_line, args=(order, data))
        writer.start()
        writer.join()
        self.wait(lambda: not order.exists() and self.labsim.posted(), "not ordered", program)
        # Whatever the writer's closes still announce finds nothing more to order.
        time.sleep(1)
        run = program.end()

        self.assertEqual(self.labsim.posted(), [patient(1)], run.log)
        self.assertFalse(order.exists())
        self.assertEqual(sum(m.startswith("Patient number:") for m in run.messages()), 1,
                         run.log)
        self.assertEqual(self.errors(run), [])

    def test_gdt_3_file_appended_a_line_at_a_time_is_ordered_once_whole(self):
        self.check_appended(gdt_bytes(1))

    def test_gdt_21_file_with_its_length_appended_a_line_at_a_time_is_ordered_once_whole(self):
        self.check_appended(gdt_21_bytes(1))


class HeldOpenFiles(ArrivalTest):
    def check_handled_after_close(self, program, order, close):
        close()
        self.wait(lambda: self.labsim.posted() and not order.exists(),
                  "the file was not handled after its writer was done", program)
        run = program.end()
        self.assertEqual(self.labsim.posted(), [patient(1)], run.log)

    def test_file_kept_open_across_the_start(self):
        self.write_env()
        order = self.gdt / "order.gdt"
        writer = open(order, "wb")
        self.addCleanup(writer.close)
        writer.write(gdt_bytes(1))
        writer.flush()
        program = self.start("--monitor")
        self.wait(lambda: "end of handling" in program.messages()
                  or any("being written" in m for m in program.messages()),
                  "the start-up scan did not look at the file", program)
        self.assertEqual(self.labsim.posted(), [])
        self.check_handled_after_close(program, order, writer.close)

    def test_two_writers_closing_three_seconds_apart(self):
        self.write_env()
        program = self.start("--monitor")
        order = self.gdt / "order.gdt"
        first = open(order, "wb")
        second = open(order, "r+b")
        self.addCleanup(first.close)
        self.addCleanup(second.close)
        first.write(gdt_bytes(1))
        first.close()
        time.sleep(3)
        self.assertEqual(self.labsim.posted(), [])
        self.check_handled_after_close(program, order, second.close)

    def test_renamed_into_place_before_its_writer_closes(self):
        self.write_env()
        program = self.start("--monitor")
        order = self.gdt / "order.gdt"
        writer = open(self.outside / "order.tmp", "wb")
        self.addCleanup(writer.close)
        writer.write(gdt_bytes(1))
        writer.flush()
        os.rename(self.outside / "order.tmp", order)
        self.wait(lambda: any("being written" in m for m in program.messages()),
                  "the renamed file was not looked at", program)
        self.check_handled_after_close(program, order, writer.close)


class Names(ArrivalTest):
    def test_latin_1_file_name_is_handled_while_monitoring(self):
        self.write_env()
        program = self.start("--monitor")
        name = os.fsencode(self.gdt) + b"/M\xfcller.gdt"
        with open(self.outside / "x", "wb") as out:
            out.write(gdt_bytes(1))
        os.rename(self.outside / "x", name)
        self.wait(lambda: self.labsim.posted() and not os.path.exists(name),
                  "the file was not handled", program)
        run = program.end()
        self.assertEqual(self.labsim.posted(), [patient(1)], run.log)


class TwoInstances(ArrivalTest):
    def second_work(self, **settings):
        self.without_directory_lock()
        work = self.root / "work2"
        work.mkdir()
        shutil.copy(self.work / ".env", work / ".env")
        with open(work / ".env", "a") as env:
            env.write("".join(f"{k}='{v}'\n" for k, v in settings.items()))
        return work

    def test_file_the_other_instance_gave_up_on_is_taken_up(self):
        self.write_env()
        # This instance waits six seconds before it claims a file: the other one has it by then,
        # even where it starts slowly (under the sanitizers), and holds it for ten.
        program = self.start("--monitor", cwd=self.second_work(DELAY=6))
        self.labsim.misbehave("samplenumber", times=1, head_delay_ms=10000, status=503)
        (self.gdt / "order.gdt").write_bytes(gdt_bytes(1))
        other = self.run_program()
        self.assertEqual(other.status, 0, other.log)
        self.assertIn("order.gdt", "".join(m for m in program.messages()
                                           if "another running instance" in m), program.log())
        # The retry comes about a minute after the first look.
        self.wait(lambda: not (self.gdt / "order.gdt").exists(), "the file was left", program,
                  timeout=90)
        run = program.end()
        self.assertEqual(self.labsim.posted(), [patient(1), patient(1)], run.log)
        self.assertEqual(self.labsim.samples_issued(), 1)

    def test_file_the_other_instance_took_first_is_no_error(self):
        service = NotificationService(self.desktop, self.root).start()
        self.addCleanup(service.stop)
        self.write_env()
        # Ten seconds: the other instance has ordered and deleted the file by then, even where it
        # starts slowly (under the sanitizers).
        program = self.start("--monitor", cwd=self.second_work(DELAY=10))
        (self.gdt / "order.gdt").write_bytes(gdt_bytes(1))
        self.assertTrue(program.wait_for("Trying to read"), program.log())
        other = self.run_program()
        self.assertEqual(other.status, 0, other.log)
        self.wait(lambda: any(" is gone: " in m for m in program.messages()), "not looked at",
                  program)
        run = program.end()

        self.assertEqual(self.labsim.posted(), [patient(1)], run.log)
        self.assertEqual(self.errors(run), [])
        self.assertTrue(any(level == "DEBUG" and "order.gdt" in m and "gone" in m
                            for level, m in run.records()), run.log)
        self.assertEqual(service.notifications(), [])


if __name__ == "__main__":
    unittest.main()
