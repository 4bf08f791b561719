"""Watching the GDT directory with --monitor, and quitting from the tray icon."""

import json
import os
import shutil
import subprocess
import sys
import time
import unittest
from pathlib import Path

from harness import PROGRAM, LabDesktopTest, Run, Tray, wait_until

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "demo"))
import gdt_samples  # noqa: E402


class MonitorTest(LabDesktopTest):
    def setUp(self):
        super().setUp()
        self.tray = Tray(self.desktop)
        self.process = None

    def tearDown(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        super().tearDown()

    def start(self, *args):
        self.process = subprocess.Popen([PROGRAM, "--monitor", "--debug", *args], cwd=self.work,
                                        env=self.clean_env(), stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.assertIsNotNone(self.tray.icon(), "the tray icon did not appear")
        self.wait_for_message("Checking for existing files on startup")

    def log(self):
        path = self.work / "korvani.log"
        return path.read_bytes().decode(errors="replace") if path.exists() else ""

    def messages(self):
        return [line.split(") ", 1)[1][7:] for line in self.log().split("\n")
                if line.startswith("[") and ") " in line]

    def wait_for_message(self, prefix, count=1, timeout=30):
        ok = wait_until(lambda: sum(m.startswith(prefix) for m in self.messages()) >= count,
                        timeout)
        self.assertTrue(ok, f"no {count}x '{prefix}' in\n{self.log()}")

    def quit_and_finish(self):
        self.tray.choose_quit()
        out, err = self.process.communicate(timeout=60)
        run = Run(subprocess.CompletedProcess([], self.process.returncode, out, err), self.work)
        return run

    def gdt_bytes(self, number):
        return gdt_samples.lines(gdt_samples.master_data_3x(
            str(number), "Müller", "Jürgen", "19610403", "M"))

    def posted_numbers(self):
        return [json.loads(r["body"])["patientNumber"] for r in self.labsim.requests()
                if r["method"] == "POST"]

    def set_behaviour(self, **behaviour):
        subprocess.run(["curl", "-s", "--cacert", f"{os.environ['TEST_PKI_DIR']}/ca.pem",
                        "-d", json.dumps(behaviour),
                        f"https://localhost:{os.environ['LAB_PORT']}/_control/behaviour"],
                       check=True, stdout=subprocess.DEVNULL)


class Monitoring(MonitorTest):
    def test_new_and_renamed_files_are_handled_then_quit_from_the_tray(self):
        self.write_env(DELAY="0")
        self.start()

        (self.gdt / "direct.gdt").write_bytes(self.gdt_bytes(1))
        self.wait_for_message("end of handling")
        (self.gdt / "renamed.tmp").write_bytes(self.gdt_bytes(2))
        os.rename(self.gdt / "renamed.tmp", self.gdt / "renamed.gdt")
        self.wait_for_message("end of handling", count=2)
        self.wait_for_message("GDT watch: Event { kind: Remove(File)", count=2)

        run = self.quit_and_finish()
        self.assertEqual(run.status, 0, run.stderr)
        self.assertTrue(self.tray.icon_gone())
        self.assertEqual(sorted(self.posted_numbers()), ["1", "2"])
        self.assertEqual(list(self.gdt_entries()), [])
        records = run.records()
        self.assertEqual(records[-1], ("INFO", "Normal exit (tray)"))
        created = [m for level, m in records if m.startswith("GDT file created! ")]
        self.assertEqual(len(created), 1)
        self.assertIn(f'paths: ["{self.gdt}/direct.gdt"]', created[0])
        self.assertTrue(created[0].startswith("GDT file created! Event { kind: Create(File), "))
        self.assertIn(("INFO", f'Renamed to GDT file! Event {{ kind: Modify(Name(To)), paths: '
                               f'["{self.gdt}/renamed.gdt"], attr:tracker: '), 
                      [(lvl, m[:m.index("attr:tracker: ") + 14]) for lvl, m in records
                       if "attr:tracker: " in m])
        self.assertTrue(any(level == "DEBUG" and m.startswith("Modify on non-GDT file: ")
                            and "renamed.tmp" in m for level, m in records))

    def test_files_written_slowly_in_place_are_read_whole(self):
        self.write_env()  # no delay
        self.start()
        for number in range(5):
            data = self.gdt_bytes(number)
            with open(self.gdt / f"w{number}.gdt", "wb") as writer:
                for start in range(0, len(data), 40):
                    writer.write(data[start:start + 40])
                    writer.flush()
                    time.sleep(0.02)
        self.wait_for_message("Requesting sample number for 4", timeout=60)
        self.wait_for_message("end of handling", count=5)
        run = self.quit_and_finish()
        self.assertEqual(run.status, 0, run.stderr)
        # One handling per written file: its writes are no further handlings, no false alarms.
        self.assertEqual(run.messages().count("end of handling"), 5)
        self.assertFalse([m for m in run.messages() if m.startswith("Failed to load GDT file")])
        self.assertEqual(self.posted_numbers(), [str(n) for n in range(5)])
        for request in self.labsim.requests():
            if request["method"] == "POST":
                self.assertEqual(json.loads(request["body"])["patientBirthday"], "1961-04-03")
        self.assertEqual(list(self.gdt_entries()), [])

    def test_twelve_files_during_a_slow_handling_are_all_handled_in_order(self):
        self.write_env()
        self.start()
        self.set_behaviour(head_delay_ms=1500)
        (self.outside / "first.gdt").write_bytes(self.gdt_bytes(100))
        os.rename(self.outside / "first.gdt", self.gdt / "first.gdt")
        self.wait_for_message("Requesting sample number for 100")
        for i in range(12):
            name = f"f{i:02d}.gdt"
            (self.outside / name).write_bytes(self.gdt_bytes(i))
            os.rename(self.outside / name, self.gdt / name)
        self.set_behaviour()  # back to quick replies for the rest
        self.wait_for_message("end of handling", count=13, timeout=120)

        run = self.quit_and_finish()
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(self.posted_numbers(), ["100"] + [str(i) for i in range(12)])
        self.assertEqual(list(self.gdt_entries()), [])

    def test_quit_during_a_handling_takes_effect_after_it(self):
        self.write_env()
        self.start()
        self.set_behaviour(head_delay_ms=3000)
        (self.outside / "slow.gdt").write_bytes(self.gdt_bytes(7))
        os.rename(self.outside / "slow.gdt", self.gdt / "slow.gdt")
        self.wait_for_message("Requesting sample number for 7")
        run = self.quit_and_finish()
        self.assertEqual(run.status, 0, run.stderr)
        messages = run.messages()
        self.assertIn("end of handling", messages)
        self.assertLess(messages.index("end of handling"), messages.index("Normal exit (tray)"))
        self.assertEqual(messages.count("Normal exit (tray)"), 1)
        self.assertFalse((self.gdt / "slow.gdt").exists())

    def test_gdt_directory_removed_and_created_again_is_watched_again(self):
        self.write_env(DELAY="0")
        self.start()
        shutil.rmtree(self.gdt)
        self.wait_for_message("watch error: ")
        self.gdt.mkdir()
        # Written before the directory is registered again (or just after): either the scan
        # that follows the registration finds it, or the watch reports it.
        (self.gdt / "back.gdt").write_bytes(self.gdt_bytes(1))
        self.wait_for_message("Requesting sample number for 1")
        self.wait_for_message("Checking Some(")
        (self.gdt / "later.gdt").write_bytes(self.gdt_bytes(2))
        self.wait_for_message("Requesting sample number for 2")
        self.wait_for_message("end of handling", count=2)

        run = self.quit_and_finish()
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(self.posted_numbers(), ["1", "2"])
        self.assertEqual(list(self.gdt_entries()), [])
        self.assertIn(("WARN", 'watch error: Error { kind: Io(Os { code: 2, kind: NotFound, '
                               f'message: "No such file or directory" }}), paths: ["{self.gdt}"] }}'),
                      run.records())
        self.assertIn(("INFO", f'Checking Some("{self.gdt}") for GDT files the watch did not '
                               'report'), run.records())


if __name__ == "__main__":
    unittest.main()
