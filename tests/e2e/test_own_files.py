"""The program's own files against another local user who can write where they lie: links
planted under the temporary names of the order journal and the label list never carry a rewrite
to another file; a sample id forged into the label list or the journal never makes the program
print another file; the retention deletes only regular files in PDF_DIR, never through a link,
and leaves a PDF_DIR whose parent others can write to."""

import hashlib
import json
import os
import re
import time
import unittest
from pathlib import Path

from harness import LabDesktopTest, TrayTest, one_patient_gdt, wait_until

UUID_PDF = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.pdf")
VICTIM_TEXT = b"the practice user's own file\n"


def checksummed(record):
    """A line of the journal or the label list as the program writes it."""
    text = json.dumps(record, ensure_ascii=False, separators=(",", ":"))
    return f"{hashlib.sha256(text.encode()).hexdigest()[:16]} {text}\n"


class PrintLog:
    """A print program that notes each argument it is given, one a line: a PDF path with a
    blank in it arrives as two, since %s stands unquoted as many users write it."""

    def __init__(self, root):
        self.path = root / "printed"
        self.command = f'sh -c "for a; do echo \\"\\$a\\" >> {self.path}; done" sh %s'

    def lines(self):
        return self.path.read_text().splitlines() if self.path.exists() else []


class OwnFilesTest(LabDesktopTest):
    def setUp(self):
        super().setUp()
        self.victim = self.outside / "victim.txt"
        self.victim.write_bytes(VICTIM_TEXT)
        self.prints = PrintLog(self.root)
        self.write_env(PRINT_COMMAND=self.prints.command, DELAY="0")

    def assert_only_own_labels_printed(self, run_log):
        for line in self.prints.lines():
            path = Path(line)
            self.assertEqual(path.parent, self.pdf, f"{line} printed\n{run_log}")
            self.assertRegex(path.name, UUID_PDF, run_log)

    def test_links_under_the_temporary_names_are_never_written_through(self):
        for name in (".korvani.part.journal", ".korvani.part.labels"):
            (self.work / name).symlink_to(self.victim)
        for number in ("4711", "4712"):
            (self.gdt / f"{number}.gdt").write_bytes(one_patient_gdt(number))
            run = self.run_program()
            self.assertEqual(run.status, 0, run.stderr + run.log)
            self.assertEqual(len(self.prints.lines()), int(number) - 4710, run.log)
        self.assertEqual(self.victim.read_bytes(), VICTIM_TEXT)
        for name in ("korvani.journal", "korvani.labels"):
            own = self.work / name
            if own.exists():
                self.assertFalse(own.is_symlink(), name)
                self.assertEqual(own.stat().st_mode & 0o777, 0o600, name)
        self.assert_only_own_labels_printed(run.log)

    def test_a_sample_id_forged_into_the_journal_prints_no_other_file(self):
        # An order whose label was stored but not printed (the print program is missing): its
        # journal entry is taken up at the next start, from its stored label.
        self.write_env(PRINT_COMMAND=f"{self.root}/no-such-printer %s", DELAY="0")
        order = self.gdt / "order.gdt"
        order.write_bytes(one_patient_gdt("4711"))
        run = self.run_program()
        journal = self.work / "korvani.journal"
        self.assertTrue(journal.exists(), run.log)
        lines = journal.read_text().splitlines()
        records = [json.loads(line.split(" ", 1)[1]) for line in lines]
        self.assertTrue(any(r.get("sample_id") for r in records), lines)
        own_pdf = next(self.pdf.glob("*.pdf"))
        (self.outside / "victim.pdf").write_bytes(b"%PDF-1.4 not a label\n")
        (self.pdf / "victim y#.pdf").write_bytes(b"%PDF-1.4 not a label\n")
        for forged in ("../outside/victim", str(self.outside / "victim"), "victim y#"):
            with self.subTest(forged=forged):
                forged_lines = []
                for record in records:
                    if record.get("sample_id"):
                        record = dict(record, sample_id=forged)
                    forged_lines.append(checksummed(record))
                journal.write_text("".join(forged_lines))
                self.prints.path.unlink(missing_ok=True)
                self.write_env(PRINT_COMMAND=self.prints.command, DELAY="0")
                run = self.run_program()
                done = not order.exists()
                self.assert_only_own_labels_printed(run.log)
                self.assertTrue(own_pdf.exists())
            if done:
                break

    def test_retention_never_deletes_through_a_link(self):
        self.pdf.mkdir()
        old = time.time() - 3 * 86400
        victim_pdf = self.outside / "victim.pdf"
        victim_pdf.write_bytes(b"%PDF-1.4\n")
        os.utime(victim_pdf, (old, old))
        own = self.pdf / "old.pdf"
        own.write_bytes(b"%PDF-1.4\n")
        os.utime(own, (old, old))
        (self.pdf / "link.pdf").symlink_to(victim_pdf)
        (self.pdf / "folder.pdf").symlink_to(self.outside, target_is_directory=True)
        self.write_env(PRINT_COMMAND=self.prints.command, PDF_KEEP_SECONDS="86400")
        run = self.run_program()
        self.assertEqual(run.status, 0, run.stderr + run.log)
        self.assertIn(f"Deleted file: {own}", run.messages())
        self.assertFalse(own.exists())
        self.assertTrue((self.pdf / "link.pdf").is_symlink(), run.log)
        self.assertTrue((self.pdf / "folder.pdf").is_symlink(), run.log)
        self.assertTrue(victim_pdf.exists())
        self.assertEqual(self.victim.read_bytes(), VICTIM_TEXT)

    def test_no_retention_in_a_pdf_dir_others_can_replace(self):
        shared = self.root / "shared"
        shared.mkdir()
        pdf_dir = shared / "pdf"
        pdf_dir.mkdir()
        old = time.time() - 3 * 86400
        label = pdf_dir / "old.pdf"
        for mode, kept in ((0o777, True), (0o1777, False)):
            with self.subTest(mode=oct(mode)):
                label.write_bytes(b"%PDF-1.4\n")
                os.utime(label, (old, old))
                shared.chmod(mode)
                self.write_env(PDF_DIR=str(pdf_dir), PDF_KEEP_SECONDS="86400")
                run = self.run_program()
                self.assertEqual(run.status, 0, run.stderr + run.log)
                self.assertEqual(label.exists(), kept, run.log)
                warned = [m for level, m in run.records()
                          if level == "WARN" and m.startswith(f"PDF_DIR {json.dumps(str(pdf_dir))}")]
                self.assertEqual(len(warned), 1 if kept else 0, run.log)
        shared.chmod(0o700)


class ForgedLabelList(TrayTest):
    def test_a_sample_id_forged_into_the_label_list_is_never_printed(self):
        prints = PrintLog(self.root)
        self.write_env(PRINT_COMMAND=prints.command, DELAY="0")
        self.pdf.mkdir()
        (self.outside / "victim.pdf").write_bytes(b"%PDF-1.4 not a label\n")
        (self.pdf / "victim y#.pdf").write_bytes(b"%PDF-1.4 not a label\n")
        stored = int(time.time())
        lines = [checksummed({"sample_id": forged, "sample_number": f"4711-00000{i}",
                              "patient": "4711", "family_name": "Forged", "stored": stored - i})
                 for i, forged in enumerate(("victim y#", "../outside/victim"))]
        (self.work / "korvani.labels").write_text("".join(lines))
        (self.work / "korvani.labels").chmod(0o600)

        program = self.start_program("--monitor")
        self.assertIsNotNone(self.tray.icon(), program.log())
        # The reprint submenu's first entry, if there is one; else the menu's first entry.
        self.tray.open_menu()
        self.tray.keys("Down", "Right")
        time.sleep(0.3)
        self.tray.keys("Return")
        wait_until(lambda: prints.lines(), 3)
        program.end()
        self.assertEqual(prints.lines(), [], program.log())


if __name__ == "__main__":
    unittest.main()
