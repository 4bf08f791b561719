"""One instance per GDT directory: a start beside a monitor ends at once and leaves the running
one's log alone, whatever its working directory and however it spells GDT_DIR; a start beside
a one-shot run waits for it. And nobody else's file, planted as korvani.log, is written
through."""

import os
import shutil
import signal
import stat
import sys
import unittest
from pathlib import Path

from harness import RECORDER, LabDesktopTest, ProgramTest, wait_until

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "demo"))
import gdt_samples  # noqa: E402

NOBODY = 65534
ALREADY_RUNNING = "Korvani is running already"


def gdt_bytes(n):
    return gdt_samples.lines(gdt_samples.master_data_3x(str(1000 + n), f"Weiß-{n}", "Jürgen",
                                                        None, "M"))


class OneInstanceTest(LabDesktopTest):
    def other_work(self, gdt_dir=None, name="work2"):
        """A second working directory whose .env names GDT_DIR as `gdt_dir` spells it."""
        work = self.root / name
        work.mkdir()
        self.write_env(GDT_DIR=str(gdt_dir or self.gdt))
        shutil.move(self.work / ".env", work / ".env")
        self.write_env()
        return work

    def start_monitor(self):
        self.write_env()
        program = self.start_program("--monitor", "--debug")
        self.assertTrue(program.wait_for("Checking for existing files on startup"),
                        program.log())
        return program

    def posted_numbers(self):
        return sorted(p["patientNumber"] for p in self.labsim.posted())


class BesideAMonitor(OneInstanceTest):
    def check_second_start_ends(self, cwd, *args):
        monitor = self.start_monitor()
        # An order in progress: the second start must neither take nor post anything.
        self.labsim.misbehave("samplenumber", head_delay_ms=3000)
        (self.gdt / "order.gdt").write_bytes(gdt_bytes(1))
        self.assertTrue(wait_until(lambda: len(self.labsim.posted()) == 1), monitor.log())
        (self.gdt / "later.gdt").write_bytes(gdt_bytes(2))
        log_before = monitor.log()

        second = self.run_program(*args, cwd=cwd)

        self.assertEqual(second.status, 0, second.stderr)
        self.assertIn(ALREADY_RUNNING, second.stderr)
        self.assertIn(f"(process {monitor.process.pid})", second.stderr)
        self.assertTrue(monitor.log().startswith(log_before),
                        f"the running instance's log was touched:\n{monitor.log()}")
        if cwd != self.work:
            self.assertFalse((cwd / "korvani.log").exists())
        self.assertIsNone(monitor.process.poll())
        self.assertTrue(wait_until(lambda: not (self.gdt / "later.gdt").exists(), timeout=60),
                        monitor.log())
        run = monitor.end()
        self.assertEqual(self.posted_numbers(), ["1001", "1002"], run.log)
        self.assertEqual(self.labsim.samples_issued(), 2)
        self.assertEqual([m for m in run.messages() if ALREADY_RUNNING in m], [])

    def test_start_in_another_working_directory_ends_at_once(self):
        self.check_second_start_ends(self.other_work())

    def test_start_naming_the_directory_through_a_link_ends_at_once(self):
        link = self.root / "gdt-link"
        link.symlink_to(self.gdt, target_is_directory=True)
        self.check_second_start_ends(self.other_work(link))

    def test_start_naming_the_directory_by_another_path_ends_at_once(self):
        self.check_second_start_ends(self.other_work(self.root / "work" / ".." / "gdt" / "."))

    def test_monitor_start_in_the_same_working_directory_ends_at_once(self):
        self.check_second_start_ends(self.work, "--monitor")

    def test_dump_config_in_the_same_working_directory_ends_at_once(self):
        self.check_second_start_ends(self.work, "--dump-config")


class BesideAOneShotRun(OneInstanceTest):
    def setUp(self):
        super().setUp()
        # The print program holds the first run until the test lets it go (the program waits
        # for it three seconds at most in the test build).
        self.release = self.root / "release"
        printer = self.root / "print.sh"
        printer.write_text("#!/bin/sh\n"
                           f"while [ ! -e '{self.release}' ]; do sleep 0.05; done\n"
                           f'exec "{RECORDER}" "$1.args" "$1"\n')
        printer.chmod(0o755)
        self.write_env(PRINT_COMMAND=f"{printer} %s")

    def start_beside_a_printing_run(self):
        """A one-shot run held in its print, and a second one-shot start in another working
        directory that has been given the time to write its log, had it not waited."""
        (self.gdt / "first.gdt").write_bytes(gdt_bytes(1))
        first = self.start_program("--debug")
        self.assertTrue(wait_until(lambda: len(self.labsim.posted()) == 1), first.log())
        work2 = self.other_work()
        (self.gdt / "second.gdt").write_bytes(gdt_bytes(2))
        second = self.start_program("--debug", cwd=work2)
        self.assertFalse(wait_until(lambda: (work2 / "korvani.log").exists(), timeout=1),
                         second.log())
        self.assertIsNone(first.process.poll(), "the first run ended before the test looked")
        self.assertIsNone(second.process.poll())
        return first, second, work2

    def test_waiting_start_ends_on_sigterm(self):
        first, second, work2 = self.start_beside_a_printing_run()
        second.send_signal(signal.SIGTERM)
        second_run = second.wait()
        self.release.touch()
        first_run = first.wait()

        self.assertNotEqual(second_run.status, 0)
        self.assertFalse((work2 / "korvani.log").exists())
        self.assertEqual(first_run.status, 0, first_run.log)
        self.assertEqual(self.posted_numbers(), ["1001"])
        self.assertTrue((self.gdt / "second.gdt").exists())

    def test_second_one_shot_start_waits_and_then_runs(self):
        first, second, work2 = self.start_beside_a_printing_run()
        self.release.touch()
        first_run, second_run = first.wait(), second.wait()

        self.assertEqual((first_run.status, second_run.status), (0, 0), second_run.stderr)
        self.assertNotIn(ALREADY_RUNNING, second_run.stderr)
        self.assertEqual(self.posted_numbers(), ["1001", "1002"])
        self.assertEqual(self.labsim.samples_issued(), 2)
        self.assertEqual([p.name for p in self.gdt.glob("*.gdt")], [])
        self.assertIn("Shuting down, no monitor command line argument given",
                      second_run.messages())


class LockFileOfTheDirectory(OneInstanceTest):
    def test_unusable_lock_file_is_warned_about_and_the_start_goes_on(self):
        (self.gdt / ".korvani.lock").mkdir()
        (self.gdt / "order.gdt").write_bytes(gdt_bytes(1))
        self.write_env()
        run = self.run_program()
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(self.posted_numbers(), ["1001"])
        warnings = [m for level, m in run.records() if level == "WARN"]
        self.assertTrue(any(m.startswith("Cannot lock the GDT directory with ") for m in warnings),
                        run.log)

    def test_missing_directory_ends_at_the_watcher_and_leaves_no_lock_file(self):
        self.gdt.rmdir()
        self.write_env()
        run = self.run_program()
        self.assertEqual(run.status, 1, run.stderr)
        self.assertFalse(self.gdt.exists())
        self.assertEqual([level for level, _ in run.records() if level == "WARN"], [], run.log)


class PlantedLog(ProgramTest):
    """Another local user who can write into the working directory plants korvani.log."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("planting another user's file needs root")
        self.victim = self.root / "victim.txt"
        self.victim.write_text("the practice user's file\n")
        self.log = self.work / "korvani.log"
        self.write_env()

    def check_log_is_ours(self):
        run = self.run_program("--dump-config")
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(self.victim.read_text(), "the practice user's file\n")
        status = self.log.lstat()
        self.assertTrue(stat.S_ISREG(status.st_mode))
        self.assertEqual(stat.S_IMODE(status.st_mode), 0o600)
        self.assertEqual(status.st_uid, os.geteuid())
        self.assertEqual(status.st_nlink, 1)
        self.assertIn("EffectiveConfiguration", self.log.read_text())

    def test_link_to_a_victim_is_replaced(self):
        self.log.symlink_to(self.victim)
        self.check_log_is_ours()

    def test_file_of_another_user_is_replaced(self):
        self.log.write_text("planted\n")
        os.chown(self.log, NOBODY, NOBODY)
        self.log.chmod(0o644)
        self.check_log_is_ours()

    def test_hard_link_to_another_users_file_is_replaced(self):
        os.chown(self.victim, NOBODY, NOBODY)
        os.link(self.victim, self.log)
        self.check_log_is_ours()

    def test_own_readable_log_becomes_private(self):
        self.log.write_text("an earlier run\n")
        self.log.chmod(0o644)
        self.check_log_is_ours()
        self.assertNotIn("an earlier run", self.log.read_text())


if __name__ == "__main__":
    unittest.main()
