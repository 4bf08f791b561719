"""--check: one line per item of the set-up, exit status 0 or 1, against the real simulator and
a real tray host; it orders nothing, writes no log and leaves the GDT directory as it was."""

import os
import unittest

from harness import RECORDER, TOKEN, LabDesktopTest


def snapshot(directory):
    """Every file of `directory` with its bytes and modification time."""
    return {p.name: (p.read_bytes(), p.stat().st_mtime_ns) for p in directory.iterdir()}


class Check(LabDesktopTest):
    def check(self, **settings):
        self.write_env(**dict({"PRINT_COMMAND": f'{RECORDER} "%s.args" "%s"'}, **settings))
        run = self.run_program("--check")
        lines = run.stdout.splitlines()
        verdicts = {}
        for line in lines:
            verdict, rest = line[:4].strip(), line[5:]
            item, _, detail = rest.partition(": ")
            verdicts[item] = (verdict, detail)
        return run, verdicts

    def test_a_good_set_up_passes_with_one_get_and_nothing_changed(self):
        (self.gdt / "waiting.gdt").write_bytes(b"01380006301\r\n")
        (self.work / "korvani.log").write_bytes(b"[an instance's log]\n")
        gdt_before = snapshot(self.gdt)
        log_before = snapshot(self.work)["korvani.log"]
        run, verdicts = self.check()
        self.assertEqual(run.status, 0, run.stdout + run.stderr)
        self.assertEqual(run.stderr, "")
        self.assertEqual(snapshot(self.gdt), gdt_before)
        self.assertEqual(snapshot(self.work)["korvani.log"], log_before)
        for item in (".env", "GDT_DIR", "AUTH_TOKEN", "PRINT_COMMAND", "GDT directory",
                     "PDF directory", "print program", "lab service", "tray"):
            self.assertIn(item, verdicts, run.stdout)
            self.assertIn(verdicts[item][0], ("ok", "warn"), run.stdout)
        self.assertIn("1 GDT file waiting", verdicts["GDT directory"][1])
        self.assertIn("token accepted (status 404)", verdicts["lab service"][1])
        self.assertEqual(verdicts["tray"], ("ok", "an XEmbed system tray is on the display"))
        self.assertNotIn(TOKEN, run.stdout)
        requests = self.labsim.requests()
        self.assertEqual([r["method"] for r in requests], ["GET"], requests)
        self.assertEqual(requests[0]["path"],
                         "/v1/samplenumber/00000000-0000-0000-0000-000000000000/pdf")
        self.assertEqual(list(self.pdf.iterdir()), [])

    def test_each_failure_is_named(self):
        (self.root / "plain").write_bytes(b"")
        cases = [
            ("token refused", {"AUTH_TOKEN": "wrong"}, "lab service",
             "refused the token (status 401)"),
            ("GDT_DIR missing", {"GDT_DIR": str(self.root / "missing")}, "GDT directory",
             "kind: NotFound"),
            ("print program missing", {"PRINT_COMMAND": "viduvorori-no-such-printer %s"},
             "print program", '"viduvorori-no-such-printer" cannot be started: Os { code: 2'),
            ("PDF_DIR under a plain file", {"PDF_DIR": str(self.root / "plain" / "pdf")},
             "PDF directory", "cannot be made: Os { code: 20, kind: NotADirectory"),
        ]
        for name, settings, item, said in cases:
            with self.subTest(name):
                run, verdicts = self.check(**settings)
                self.assertEqual(run.status, 1, run.stdout)
                self.assertEqual(verdicts[item][0], "FAIL", run.stdout)
                self.assertIn(said, verdicts[item][1])
                failed = [i for i, (v, _) in verdicts.items() if v == "FAIL"]
                self.assertEqual(failed, [item], run.stdout)
                self.assertFalse(run.log_exists)
        self.assertEqual([r["method"] for r in self.labsim.requests()], ["GET"] * len(cases))

    def test_two_missing_settings_are_both_named(self):
        self.write_env(text=f"GDT_DIR='{self.gdt}'\n")
        run = self.run_program("--check")
        self.assertEqual(run.status, 1, run.stdout)
        self.assertIn("FAIL AUTH_TOKEN: AUTH_TOKEN variable: NotPresent\n", run.stdout)
        self.assertIn("FAIL PRINT_COMMAND: PRINT_COMMAND variable: NotPresent\n", run.stdout)
        self.assertIn("ok   GDT directory: ", run.stdout)
        self.assertFalse(run.log_exists)
        self.assertEqual(self.labsim.requests(), [])

    def test_lab_service_down(self):
        self.labsim.stop()
        run, verdicts = self.check()
        self.assertEqual(run.status, 1, run.stdout)
        self.assertEqual(verdicts["lab service"][0], "FAIL")
        self.assertIn("not reached: Http(HttpError { kind: Connect", verdicts["lab service"][1])

    def test_an_env_others_can_read_warns_and_a_missing_env_fails(self):
        self.write_env(PRINT_COMMAND="true %s")
        os.chmod(self.work / ".env", 0o644)
        run = self.run_program("--check")
        self.assertIn("warn .env: ", run.stdout)
        self.assertIn("can be read by other users", run.stdout)
        (self.work / ".env").unlink()
        run = self.run_program("--check", cwd=self.root)
        self.assertEqual(run.status, 1)
        self.assertTrue(run.stdout.startswith("FAIL .env: none in the working directory"),
                        run.stdout)


if __name__ == "__main__":
    unittest.main()
