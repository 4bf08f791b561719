"""The whole job for the GDT files present at start: samples at the lab service, label PDFs
stored and printed, GDT files deleted or kept, old labels removed."""

import json
import os
import shutil
import subprocess
import sys
import time
import unittest
from pathlib import Path

from harness import PROGRAM, RECORDER, TOKEN, DesktopTest, LabSim

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "demo"))
import gdt_samples  # noqa: E402


def recorded_args(path):
    return path.read_bytes().split(b"\0")[:-1]


class OrderTest(DesktopTest):
    def setUp(self):
        super().setUp()
        self.labsim = LabSim(self.root).start()
        self.addCleanup(self.labsim.stop)
        # The recorder writes its arguments next to the PDF it was given.
        self.print_command = f'{RECORDER} "%s.args" "%s"'

    def write_gdt(self, name, fields):
        (self.gdt / name).write_bytes(gdt_samples.lines(fields))

    def two_files(self):
        for number in ("1", "2"):
            self.write_gdt(f"p{number}.gdt",
                           gdt_samples.master_data_3x(number, "Name", "Vorname", None, "M"))

    def posts(self):
        return [r for r in self.labsim.requests() if r["method"] == "POST"]

    def header(self, request, name):
        for key, value in request["headers"]:
            if key == name:
                return value
        return None


class CompleteRun(OrderTest):
    def test_labels_log_and_created_pdf_dir_are_the_owners_alone(self):
        """Patient data is not for every local user, whatever the session's umask says."""
        self.write_gdt("mueller.gdt", gdt_samples.master_data_3x(
            "4711", "Müller-Weiß", "Jürgen", "19610403", "M"))
        self.pdf = self.root / "new" / "pdf"
        self.write_env(PDF_DIR=str(self.pdf), PRINT_COMMAND="true %s")
        old = os.umask(0o022)
        try:
            run = self.run_program()
        finally:
            os.umask(old)
        self.assertEqual(run.status, 0, run.stderr)
        pdfs = list(self.pdf.iterdir())
        self.assertEqual([p.suffix for p in pdfs], [".pdf"], "no temporary is left")
        mode = lambda path: oct(path.stat().st_mode & 0o777)
        self.assertEqual(mode(pdfs[0]), oct(0o600))
        self.assertEqual(mode(self.work / "korvani.log"), oct(0o600))
        self.assertEqual(mode(self.pdf), oct(0o700))

    def test_master_data_file_becomes_a_printed_label(self):
        self.write_gdt("mueller.gdt", gdt_samples.master_data_3x(
            "4711", "Müller-Weiß", "Jürgen", "19610403", "M"))
        self.write_env(PRINT_COMMAND=self.print_command)
        run = self.run_program()
        self.assertEqual(run.status, 0, run.stderr)

        posts = self.posts()
        self.assertEqual(len(posts), 1, self.labsim.requests())
        self.assertEqual(posts[0]["path"], "/v1/samplenumber")
        self.assertEqual(posts[0]["body"],
                         '{"patientBirthday":"1961-04-03","patientFamilyName":"Müller-Weiß",'
                         '"patientGivenName":"Jürgen","patientNumber":"4711","sex":"MALE"}')
        self.assertEqual(self.header(posts[0], "authorization"), f"Bearer {TOKEN}")
        self.assertEqual(self.header(posts[0], "user-agent"), "dovudededi/0.1.0")
        self.assertEqual(self.header(posts[0], "content-type"), "application/json")

        pdfs = sorted(self.pdf.glob("*.pdf"))
        self.assertEqual(len(pdfs), 1)
        sample_id = pdfs[0].stem
        self.assertRegex(sample_id, r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
        gets = [r for r in self.labsim.requests() if r["method"] == "GET"]
        self.assertEqual([g["path"] for g in gets], [f"/v1/samplenumber/{sample_id}/pdf"])
        self.assertTrue(pdfs[0].read_bytes().startswith(b"%PDF-"))
        args = recorded_args(Path(str(pdfs[0]) + ".args"))
        self.assertEqual(args[1:], [f"{pdfs[0]}.args".encode(), str(pdfs[0]).encode()])

        self.assertFalse((self.gdt / "mueller.gdt").exists())
        messages = run.messages()
        self.assertIn("Requesting sample number for 4711 (Müller-Weiß)", messages)
        self.assertTrue(any(m.startswith("Sample number is: ") for m in messages), messages)
        self.assertEqual(messages[-2:], ["end of handling",
                                         "Shuting down, no monitor command line argument given"])
        self.assertNotIn(TOKEN, run.log)

    def test_flat_file_and_two_sentences(self):
        self.write_gdt("flat.GDT", gdt_samples.flat_21("815", "Schäfer", "Renée", "03041961", "2"))
        self.write_gdt("two.gdt",
                       gdt_samples.master_data_3x("1", "Eins", "Erster", None, "W")
                       + gdt_samples.master_data_3x("2", "Zwei", "Zweiter", "20000229", "D"))
        self.write_env(PRINT_COMMAND="true %s")
        run = self.run_program()
        self.assertEqual(run.status, 0, run.stderr)
        bodies = sorted(json.loads(p["body"])["patientNumber"] for p in self.posts())
        self.assertEqual(bodies, ["1", "2", "815"])
        by_number = {json.loads(p["body"])["patientNumber"]: json.loads(p["body"])
                     for p in self.posts()}
        self.assertEqual(by_number["815"]["sex"], "FEMALE")
        self.assertIsNone(by_number["815"]["patientBirthday"])  # day first: no birthday
        self.assertIsNone(by_number["1"]["patientBirthday"])
        self.assertEqual(by_number["2"]["patientBirthday"], "2000-02-29")
        self.assertEqual(by_number["2"]["sex"], "DIVERSE")
        self.assertEqual(len(list(self.pdf.glob("*.pdf"))), 3)
        self.assertEqual(list(self.gdt_entries()), [])
        self.assertTrue(any(m.startswith("Could not load GDT file: InvalidGdtStructure")
                            for m in run.messages()), run.log)

    def test_malformed_file_stays(self):
        good = gdt_samples.lines(gdt_samples.master_data_3x("7", "Gut", "Gustav", None, "M"))
        (self.gdt / "bad.gdt").write_bytes(b"099" + good[3:])
        self.write_env()
        run = self.run_program()
        self.assertEqual(run.status, 0, run.stderr)
        self.assertTrue((self.gdt / "bad.gdt").exists())
        self.assertEqual(self.posts(), [])
        self.assertIn(("WARN", "Could not load GDT file: InvalidGdtLineLength -> Trying low level"),
                      run.records())
        self.assertIn(("ERROR", "Failed to load GDT file: InvalidGdtLineLength"), run.records())

    def test_retention_removes_old_labels_only(self):
        self.pdf.mkdir()
        now = time.time()
        for name, age in (("old.pdf", 7200), ("new.pdf", 60), ("old.PDF", 7200)):
            (self.pdf / name).write_bytes(b"%PDF")
            os.utime(self.pdf / name, (now - age, now - age))
        self.write_env(PDF_KEEP_SECONDS="3600")
        run = self.run_program()
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(sorted(p.name for p in self.pdf.iterdir()), ["new.pdf", "old.PDF"])
        self.assertIn(f"Deleted file: {self.pdf}/old.pdf", run.messages())


class AbandonedOrders(OrderTest):
    def check_abandoned(self, run, text):
        self.assertEqual(run.status, 0, run.stderr)
        # Both files were tried, both stay, and no handling reached its end.
        self.assertEqual(sorted(p.name for p in self.gdt_entries()), ["p1.gdt", "p2.gdt"])
        requested = [m for m in run.messages() if m.startswith("Requesting sample number")]
        self.assertEqual(len(requested), 2, run.log)
        errors = [m for level, m in run.records() if level == "ERROR"]
        self.assertEqual(len(errors), 2, run.log)
        for message in errors:
            self.assertTrue(message.startswith(text), message)
        self.assertNotIn("end of handling", run.messages())

    def test_wrong_token(self):
        self.two_files()
        self.write_env(AUTH_TOKEN="not-the-token")
        run = self.run_program()
        self.check_abandoned(run, "sample number from server: ResponseError(ResponseContent "
                                  "{ status: 401")

    def test_pdf_dir_names_a_file(self):
        self.two_files()
        self.pdf.write_text("a file, not a directory")
        self.write_env()
        run = self.run_program()
        self.check_abandoned(run, "created file: Os { code: 20, kind: NotADirectory")

    def test_print_program_missing(self):
        self.two_files()
        self.write_env(PRINT_COMMAND="/no/such/printer %s")
        run = self.run_program()
        self.check_abandoned(run, "failed to start print command: Os { code: 2, kind: NotFound")
        self.assertEqual(len(list(self.pdf.glob("*.pdf"))), 2)  # stored, not printed

    def test_unbalanced_quote(self):
        self.two_files()
        self.write_env(PRINT_COMMAND='lp "%s')
        run = self.run_program()
        self.check_abandoned(run, "splitted print command: UnterminatedQuote")


class HostileAndUnlucky(OrderTest):
    """Input and surroundings a practice's machine may meet: none of them stops the program,
    hides a failure or hands our secrets to the print program."""

    def test_a_huge_gdt_file_stays_unread_and_the_next_one_is_ordered(self):
        # 17 MiB of empty lines: reading it whole once cost gigabytes before any check.
        with open(self.gdt / "a-huge.gdt", "wb") as huge:
            huge.write(b"\r\n" * (17 * 1024 * 1024 // 2))
        self.write_gdt("b-patient.gdt", gdt_samples.master_data_3x("7", "Gut", "Gustav", None, "M"))
        self.write_env()
        run = self.run_program()
        self.assertEqual(run.status, 0, run.stderr)
        self.assertTrue((self.gdt / "a-huge.gdt").exists())
        self.assertFalse((self.gdt / "b-patient.gdt").exists())
        self.assertEqual(len(self.posts()), 1)
        errors = [m for level, m in run.records() if level == "ERROR"]
        self.assertEqual(len(errors), 1, run.log)
        self.assertIn(str(self.gdt / "a-huge.gdt"), errors[0])
        self.assertIn(str(17 * 1024 * 1024), errors[0])

    def test_the_print_program_gets_the_standard_streams_and_no_token(self):
        # The shell lists its own descriptors and environment next to the PDF; `exec >` moves
        # its output without keeping a copy of the old one.
        script = 'exec > \\"$1.fds\\"; ls /proc/$$/fd; exec > \\"$1.env\\"; env'
        self.two_files()
        self.write_env(PRINT_COMMAND=f'/bin/sh -c "{script}" sh %s')
        # The token under another name too (a wrapper script's own copy of it).
        env = dict(self.clean_env(), AUTH_TOKEN=TOKEN, AUTH_TOKEN_HINT="kept",
                   VIDUVORORI_E2E_MARKER="inherited", LAB_KEY_COPY=TOKEN)
        run = self.run_program(env=env)
        self.assertEqual(run.status, 0, run.stderr)
        pdfs = sorted(self.pdf.glob("*.pdf"))
        self.assertEqual(len(pdfs), 2)
        for pdf in pdfs:
            fds = Path(f"{pdf}.fds").read_text().split()
            self.assertEqual(sorted(fds), ["0", "1", "2"], pdf)
            variables = dict(line.split("=", 1) for line in
                             Path(f"{pdf}.env").read_text().splitlines() if "=" in line)
            self.assertNotIn("AUTH_TOKEN", variables)
            self.assertNotIn("LAB_KEY_COPY", variables)
            self.assertEqual(variables.get("AUTH_TOKEN_HINT"), "kept")
            self.assertEqual(variables.get("VIDUVORORI_E2E_MARKER"), "inherited")
            self.assertNotIn(TOKEN, Path(f"{pdf}.env").read_text())

    def test_without_the_http_module_the_order_is_abandoned_and_the_file_stays(self):
        # The program copied with its tray module but without the HTTP client's.
        program = self.root / "bin" / "viduvorori"
        program.parent.mkdir()
        shutil.copy(PROGRAM, program)
        shutil.copy(Path(PROGRAM).parent / "viduvorori-tray.so", program.parent)
        self.two_files()
        self.write_env()
        completed = subprocess.run([str(program)], cwd=self.work, env=self.clean_env(),
                                   capture_output=True, timeout=60)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertEqual(sorted(p.name for p in self.gdt_entries()), ["p1.gdt", "p2.gdt"])
        self.assertEqual(self.posts(), [])
        log = (self.work / "korvani.log").read_text()
        self.assertIn("Error loading the module viduvorori-http.so: not found in", log)

    def test_a_failed_print_program_is_a_warning_and_the_order_is_done(self):
        cases = [("exit 3", "exit status 3"), ("kill -9 $$", "signal 9")]
        for script, status in cases:
            with self.subTest(script=script):
                for pdf in self.pdf.glob("*.pdf"):
                    pdf.unlink()
                self.write_gdt("patient.gdt",
                               gdt_samples.master_data_3x("7", "Gut", "Gustav", None, "M"))
                command = f'/bin/sh -c "{script}" sh %s'
                self.write_env(PRINT_COMMAND=command)
                run = self.run_program()
                self.assertEqual(run.status, 0, run.stderr)
                self.assertFalse((self.gdt / "patient.gdt").exists())
                [pdf] = self.pdf.glob("*.pdf")
                self.assertIn(("WARN", f"Print command failed with {status}: "
                                       + command.replace("%s", str(pdf))), run.records())
                self.assertIn("end of handling", run.messages())


if __name__ == "__main__":
    unittest.main()
