"""What the program cannot see it does not take for gone or new: a file whose time comes from a
clock behind this machine's, a file logged the same at any age, a GDT directory that is away
for a moment while an order waits for its retry."""

import os
import sys
import time
import unittest
from pathlib import Path

from harness import LabDesktopTest, wait_until

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "demo"))
import gdt_samples  # noqa: E402

# The test build's wait before the first retry, in seconds (a practice's build waits a minute).
FIRST_RETRY = 2


def patient(n):
    """The request the program should send for patient n."""
    return {"patientBirthday": f"{1950 + n}-04-03", "patientFamilyName": f"Müller-{n}",
            "patientGivenName": "Jürgen", "patientNumber": str(4700 + n), "sex": "MALE"}


def gdt_bytes(n):
    return gdt_samples.lines(gdt_samples.master_data_3x(
        str(4700 + n), f"Müller-{n}", "Jürgen", f"{1950 + n}0403", "M"))


def wrong_line_length_bytes(n):
    """Patient n's file with a wrong declared length on its first line."""
    data = bytearray(gdt_bytes(n))
    data[0:3] = b"099"
    return bytes(data)


def set_time_behind(path, seconds):
    """Sets the file's times `seconds` into the past, as a file server whose clock is that far
    behind this machine's writes them."""
    past = time.time() - seconds
    os.utime(path, (past, past))


def handling_of(records, name):
    """The (level, message) records above DEBUG of the handling of the file `name`, from its
    "Trying to read" to its "end of handling", with the file's name taken out."""
    for start, (_, message) in enumerate(records):
        if message.startswith("Trying to read") and f"/{name}\")" in message:
            break
    else:
        return None
    handling = []
    for level, message in records[start:]:
        if level != "DEBUG":
            handling.append((level, message.replace(name, "<file>")))
        if message == "end of handling":
            return handling
    return None


class UnseenTest(LabDesktopTest):
    def start(self, *args, env=None):
        program = self.start_program("--debug", *args, env=env)
        self.assertTrue(program.wait_for("Checking for existing files on startup"),
                        program.log())
        return program

    def wait(self, condition, what, program, timeout=30):
        self.assertTrue(wait_until(condition, timeout), f"{what}; the log:\n{program.log()}")


class FileTimes(UnseenTest):
    def test_appending_writer_on_a_server_whose_clock_is_behind_gets_one_sample(self):
        self.write_env()
        program = self.start("--monitor")
        order = self.gdt / "order.gdt"
        # Several sessions, one line each, as a batch script's `echo ... >> file` writes; the
        # file server stamps each with its own clock, a minute behind, before the session ends.
        for line in gdt_bytes(1).splitlines(keepends=True):
            with open(order, "ab") as writer:
                writer.write(line)
                writer.flush()
                set_time_behind(order, 60)
            time.sleep(0.1)
        self.wait(lambda: not order.exists() and self.labsim.posted(), "not ordered", program)
        # Whatever the writer's closes still announce finds nothing more to order.
        time.sleep(2)
        run = program.end()

        self.assertEqual(self.labsim.posted(), [patient(1)], run.log)
        self.assertEqual(self.labsim.samples_issued(), 1, run.log)
        self.assertFalse(order.exists())

    def test_files_with_a_wrong_line_length_are_logged_alike_fresh_or_old(self):
        self.write_env()
        program = self.start("--monitor")
        # One written just now, one a file server stamped an hour ago (moved in, it keeps that
        # time).
        (self.gdt / "fresh.gdt").write_bytes(wrong_line_length_bytes(1))
        old = self.outside / "old.gdt"
        old.write_bytes(wrong_line_length_bytes(2))
        set_time_behind(old, 3600)
        os.rename(old, self.gdt / "old.gdt")
        self.wait(lambda: program.messages().count("end of handling") >= 2, "not both handled",
                  program)
        run = program.end()

        fresh = handling_of(run.records(), "fresh.gdt")
        self.assertIsNotNone(fresh, run.log)
        self.assertEqual(handling_of(run.records(), "old.gdt"), fresh, run.log)
        # Each of the two readings tells of the bad line once.
        self.assertEqual(sum(level == "WARN" and m.startswith("invalid line length: ")
                             for level, m in fresh), 2, run.log)
        self.assertEqual(self.labsim.posted(), [], run.log)


class DirectoryAway(UnseenTest):
    def test_directory_away_when_a_retry_is_due_orders_no_second_sample(self):
        # No print program: the order stops after its sample and goes on from there later.
        self.write_env(PRINT_COMMAND="/no/such/printer %s")
        env = dict(self.clean_env(), VIDUVORORI_E2E_FIRST_RETRY_S=str(FIRST_RETRY))
        program = self.start("--monitor", env=env)
        (self.gdt / "order.gdt").write_bytes(gdt_bytes(1))
        self.wait(lambda: any(level == "INFO" and "goes on from there in " in m
                              for level, m in program.records()),
                  "the order did not stop after its sample", program)
        # The share is away when the retry comes (a practice's build waits a minute for it).
        away = self.root / "gdt.away"
        os.rename(self.gdt, away)
        self.wait(lambda: any(m.startswith("No retry for ") for m in program.messages()),
                  "the retry did not come", program, timeout=90)
        os.rename(away, self.gdt)
        # The scan once the directory is back, then the retry after it.
        self.wait(lambda: any(m.startswith("Checking Some(") for m in program.messages()),
                  "the directory was not checked once it was back", program)
        wait_until(lambda: len(self.labsim.posted()) > 1
                   or any(m.startswith("Trying Some(") for m in program.messages()), 30)
        run = program.end()

        self.assertEqual(self.labsim.posted(), [patient(1)], run.log)
        self.assertEqual(self.labsim.samples_issued(), 1, run.log)
        self.assertTrue((self.gdt / "order.gdt").exists())
        self.assertFalse(any(level == "DEBUG" and "the file is gone" in m
                             for level, m in run.records()), run.log)
        self.assertTrue(any(m.startswith("Trying Some(") and "order.gdt" in m
                            for m in run.messages()), run.log)


if __name__ == "__main__":
    unittest.main()
