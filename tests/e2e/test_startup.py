"""Start-up as a user meets it: the .env file, the settings, the command line, the log."""

import os
import shutil
import stat
import subprocess
import sys
import unittest
from pathlib import Path

from harness import PROGRAM, DesktopTest, LabDesktopTest, ProgramTest, TOKEN

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "demo"))
import gdt_samples  # noqa: E402


class WithoutDisplay(ProgramTest):
    def test_no_env_file_anywhere_ends_before_the_command_line(self):
        for parent in [self.work, *self.work.parents]:
            if (parent / ".env").exists():
                self.skipTest(f"{parent}/.env exists on this machine")
        for args in ([], ["--help"], ["--bogus"]):
            run = self.run_program(*args)
            self.assertEqual(run.status, 1, args)
            self.assertEqual(run.stderr,
                             'Error: Io(Custom { kind: NotFound, error: "path not found" })\n')
            self.assertEqual(run.stdout, "")
            self.assertFalse(run.log_exists)

    def test_env_file_of_a_parent_directory_is_used(self):
        self.write_env()
        child = self.work / "sub" / "dir"
        child.mkdir(parents=True)
        run = self.run_program("--dump-config", cwd=child)
        self.assertEqual(run.status, 0, run.stderr)
        self.assertIn(f'gdt_dir: "{self.gdt}"', run.log)

    def test_malformed_env_line_is_an_error(self):
        self.write_env(text="GDT_DIR=C:\\GDT\n")
        run = self.run_program("--dump-config")
        self.assertEqual(run.status, 1)
        self.assertEqual(run.stderr, 'Error: LineParse("GDT_DIR=C:\\\\GDT", 11)\n')
        self.assertFalse(run.log_exists)

    def test_missing_settings_are_fatal_in_order(self):
        cases = [
            ({}, "GDT_DIR variable: NotPresent"),
            ({"GDT_DIR": "/x"}, "AUTH_TOKEN variable: NotPresent"),
            ({"GDT_DIR": "/x", "AUTH_TOKEN": "t"}, "PRINT_COMMAND variable: NotPresent"),
            ({"GDT_DIR": "/x", "AUTH_TOKEN": "t", "PRINT_COMMAND": "p", "PDF_KEEP_SECONDS": "-1"},
             "numberic PDF_KEEP_SECONDS: ParseIntError { kind: InvalidDigit }"),
        ]
        for settings, message in cases:
            self.write_env(text="".join(f"{k}={v}\n" for k, v in settings.items()))
            run = self.run_program("--dump-config")
            self.assertEqual(run.status, 101, settings)
            self.assertEqual(run.stderr.strip(), message)
            self.assertFalse(run.log_exists)

    def test_help_and_rejected_options(self):
        self.write_env()
        run = self.run_program("--help")
        self.assertEqual(run.status, 0)
        self.assertIn("viduvorori [OPTIONS]", run.stdout)
        self.assertIn("--pdf-keep-seconds PDF_KEEP_SECONDS", run.stdout)
        self.assertFalse(run.log_exists)
        for args in (["--version"], ["-m"], ["--pdf-keep-seconds", "4294967296"], ["extra"]):
            run = self.run_program(*args)
            self.assertEqual(run.status, 2, args)
            self.assertNotEqual(run.stderr, "", args)
            self.assertFalse(run.log_exists, args)

    def test_dump_config_writes_one_record_and_never_the_token(self):
        self.write_env(DELAY="5s")
        run = self.run_program("--dump-config", "--pdf-keep-seconds", "+3600", "--monitor")
        self.assertEqual(run.status, 0, run.stderr)
        records = run.records()
        self.assertEqual(len(records), 1, run.log)
        level, message = records[0]
        self.assertEqual(level, "INFO")
        self.assertTrue(message.startswith("EffectiveConfiguration { monitor: true, debug: false"))
        self.assertIn("delay: None", message)
        self.assertIn("pdf_keep_seconds: 3600", message)
        self.assertNotIn(TOKEN, run.log)
        self.assertFalse(self.pdf.exists())

    def test_command_line_wins_and_second_run_empties_the_log(self):
        self.write_env()
        first = self.run_program("--dump-config", "--gdt-dir", "/from/the/command/line")
        self.assertIn('gdt_dir: "/from/the/command/line"', first.log)
        second = self.run_program("--dump-config", "--debug")
        self.assertEqual(len(second.records()), 1)
        self.assertNotIn("/from/the/command/line", second.log)

    def test_log_that_cannot_be_created_is_an_error(self):
        self.write_env()
        (self.work / "korvani.log").mkdir()
        run = self.run_program("--dump-config")
        self.assertEqual(run.status, 1)
        self.assertTrue(run.stderr.startswith("Error: Os { code: 21, kind: IsADirectory"),
                        run.stderr)

    def test_no_display_is_fatal(self):
        self.write_env()
        run = self.run_program(env=self.clean_env(with_display=False))
        self.assertEqual(run.status, 101, run.stderr)
        self.assertNotEqual(run.stderr.strip(), "")


class WithDisplay(DesktopTest):
    def test_missing_gdt_directory_ends_with_status_one(self):
        self.write_env(GDT_DIR=str(self.root / "no-such-dir"), PDF_KEEP_SECONDS="0")
        self.pdf.mkdir()
        (self.pdf / "old.pdf").write_bytes(b"%PDF")
        os.utime(self.pdf / "old.pdf", (1, 1))
        run = self.run_program("--debug")
        self.assertEqual(run.status, 1, run.stderr)
        self.assertTrue(run.stderr.startswith("Error: "), run.stderr)
        self.assertNotIn("Checking for existing files on startup", run.log)
        # The retention ran before the watcher failed.
        self.assertFalse((self.pdf / "old.pdf").exists())

    def test_a_missing_or_broken_tray_module_is_a_tray_failure(self):
        """The tray's libraries come from a module beside the program; without a usable one the
        program ends as for any tray failure, before any file is touched."""
        self.write_env()
        (self.gdt / "waiting.gdt").write_bytes(b"01380006301\r\n")
        program = self.root / "bin" / "viduvorori"
        program.parent.mkdir()
        shutil.copy(PROGRAM, program)
        cases = [(None, "Error loading the module viduvorori-tray.so: not found in "),
                 (b"not a shared object", "Error loading the module viduvorori-tray.so: ")]
        for module, message in cases:
            with self.subTest(module=module):
                if module is not None:
                    (program.parent / "viduvorori-tray.so").write_bytes(module)
                completed = subprocess.run([str(program)], cwd=self.work, env=self.clean_env(),
                                           capture_output=True, timeout=60)
                stderr = completed.stderr.decode()
                self.assertEqual(completed.returncode, 101, stderr)
                self.assertTrue(stderr.startswith("Failed creating the tray icon: TrayError"),
                                stderr)
                self.assertIn(message, stderr)
                self.assertTrue((self.gdt / "waiting.gdt").exists())

    def test_without_monitor_handles_nothing_and_ends(self):
        self.write_env()
        run = self.run_program("--debug")
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.messages()[-2:], [
            "Checking for existing files on startup",
            "Shuting down, no monitor command line argument given"])



class TrayFailureWithWorkWaiting(LabDesktopTest):
    def test_a_failed_tray_ends_the_program_before_files_labels_or_orders(self):
        """The icon is made while the program gets ready for the files. When it fails, nothing
        has happened yet: the waiting file is as it was, no old label is deleted, the service
        has had no request, and the tray's failure wins over a GDT directory that is missing."""
        waiting = gdt_samples.lines(
            gdt_samples.master_data_3x("4711", "Müller", "Jürgen", "19610403", "M"))
        self.pdf.mkdir()
        cases = [("GDT directory with a file", self.gdt),
                 ("GDT directory missing", self.root / "no-such-dir")]
        for name, gdt_dir in cases:
            with self.subTest(name):
                self.write_env(GDT_DIR=str(gdt_dir), PDF_KEEP_SECONDS="0")
                (self.gdt / "waiting.gdt").write_bytes(waiting)
                (self.pdf / "old.pdf").write_bytes(b"%PDF")
                os.utime(self.pdf / "old.pdf", (1, 1))
                run = self.run_program("--debug", env=self.clean_env(with_display=False))
                self.assertEqual(run.status, 101, run.stderr)
                self.assertTrue(run.stderr.startswith("Failed creating the tray icon: TrayError"),
                                run.stderr)
                self.assertEqual((self.gdt / "waiting.gdt").read_bytes(), waiting)
                self.assertTrue((self.pdf / "old.pdf").exists())
                self.assertEqual(self.labsim.requests(), [])
                self.assertEqual(run.messages(), [])


if __name__ == "__main__":
    unittest.main()
