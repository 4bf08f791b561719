"""Printing a label again from the tray: with --monitor the menu offers the last labels the
program stored that are still in PDF_DIR, newest first; choosing one runs the print command on
its PDF. The list survives a restart and drops a label deleted from PDF_DIR. Without --monitor
the menu has no such entry. Under Xvfb with the trayer tray host (the XEmbed status icon)."""

import time
import unittest
from pathlib import Path

from harness import TrayTest, one_patient_gdt, wait_until


class Reprint(TrayTest):
    def setUp(self):
        super().setUp()
        self.print_log = self.root / "printed"
        # A print program that notes each PDF it is given, one a line.
        self.write_env(PRINT_COMMAND=f'sh -c "echo \\"\\$1\\" >> {self.print_log}" sh %s')

    def printed(self):
        if not self.print_log.exists():
            return []
        return self.print_log.read_text().splitlines()

    def choose_reprint(self, entry):
        """Opens the menu, then the reprint submenu, and chooses its entry `entry` (from 0)."""
        self.tray.open_menu()
        self.tray.keys("Down", "Right", *(["Down"] * entry))
        time.sleep(0.3)  # the submenu opens after a pause
        if entry == 1:
            self.tray.screenshot("tray-reprint-menu.png", "640x240+0+0")
        self.tray.keys("Return")

    def test_a_chosen_label_is_printed_again_and_the_list_outlives_a_restart(self):
        program = self.start_program("--monitor")
        self.assertIsNotNone(self.tray.icon(), program.log())
        for count, number in enumerate(("4711", "4712"), start=1):
            (self.gdt / f"{number}.gdt").write_bytes(one_patient_gdt(number))
            self.assertTrue(wait_until(lambda: len(self.printed()) == count, 20), program.log())
        first, second = self.printed()
        self.assertNotEqual(first, second)
        # Newest first: the second entry is the first patient's label.
        self.choose_reprint(1)
        self.assertTrue(wait_until(lambda: len(self.printed()) == 3, 10), program.log())
        self.assertEqual(self.printed()[2], first)
        run = program.end()
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual((self.work / "korvani.labels").stat().st_mode & 0o777, 0o600)
        labels = (self.work / "korvani.labels").read_text()
        self.assertNotIn("Jürgen", labels)
        self.assertNotIn("1961", labels)

        # After a restart the newest label is deleted from PDF_DIR: the first patient's label
        # is the only entry left.
        Path(second).unlink()
        program = self.start_program("--monitor")
        self.assertIsNotNone(self.tray.icon(), program.log())
        self.choose_reprint(0)
        self.assertTrue(wait_until(lambda: len(self.printed()) == 4, 10), program.log())
        self.assertEqual(self.printed()[3], first)
        run = program.end()
        self.assertEqual(run.status, 0, run.stderr)
        self.assertNotIn(Path(second).stem, (self.work / "korvani.labels").read_text())

    def test_without_monitor_the_menu_has_no_reprint_entry(self):
        # A label stored by an earlier monitoring run.
        self.write_env(DELAY="0", PRINT_COMMAND="true %s")
        program = self.start_program("--monitor")
        self.assertIsNotNone(self.tray.icon(), program.log())
        (self.gdt / "4711.gdt").write_bytes(one_patient_gdt("4711"))
        self.assertTrue(program.wait_for("Sample number is"), program.log())
        self.assertTrue(wait_until(lambda: (self.work / "korvani.labels").exists(), 10))
        self.assertEqual(program.end().status, 0)

        # The one-shot run waits in its handling's delay while the menu is open: its first
        # entry is the quit entry.
        self.write_env(DELAY="4", PRINT_COMMAND="true %s")
        (self.gdt / "4712.gdt").write_bytes(one_patient_gdt("4712"))
        program = self.start_program()
        self.assertIsNotNone(self.tray.icon(), program.log())
        self.tray.open_menu()
        self.tray.keys("Down", "Return")
        run = program.wait(30)
        self.assertEqual(run.status, 0, run.stderr)
        self.assertIn("Normal exit (tray)", program.log())


if __name__ == "__main__":
    unittest.main()
