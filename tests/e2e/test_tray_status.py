"""The tray shows trouble: the warning icon and a second tooltip line in German while an order
waits for the lab service or after a handling fell short, the normal icon and plain tooltip
again after the next success. Under Xvfb with the trayer tray host (the XEmbed status icon,
whose window title carries the tooltip)."""

import re
import subprocess
import time
import unittest

from harness import SCREENS, TrayTest, one_patient_gdt, wait_until


class TrayStatus(TrayTest):
    def tooltip(self):
        window = self.tray.icon()
        if window is None:
            return None
        out = self.tray._out("xprop", "-id", window, "_NET_WM_NAME")
        found = re.search(r'= "(.*)"$', out)
        return found.group(1).replace("\\n", "\n") if found else None

    def amber_pixels(self):
        """Pixels of the icon's window in the warning mark's amber."""
        info = self.tray._out("xwininfo", "-id", self.tray.icon())
        value = {key: int(re.search(rf"{key}:\s+(-?\d+)", info).group(1))
                 for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")}
        # What the screen shows there (the embedded window's own contents come from its parent).
        crop = (f"{value['Width']}x{value['Height']}+{value['Absolute upper-left X']}"
                f"+{value['Absolute upper-left Y']}")
        text = subprocess.run(["import", "-window", "root", "-crop", crop, "txt:-"],
                              env=self.tray.env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL).stdout.decode()
        count = 0
        for match in re.finditer(r"srgba?\((\d+),(\d+),(\d+)", text):
            red, green, blue = (int(v) for v in match.groups())
            if red > 0xD8 and 0x80 <= green <= 0xB8 and blue < 0x40:
                count += 1
        return count

    def screenshot(self, name, hover=True):
        if not SCREENS:
            return
        window = self.tray.icon()
        if hover:
            subprocess.run(["xdotool", "mousemove", "--window", window, "16", "15"],
                           env=self.tray.env, check=True)
            time.sleep(1.5)  # GTK shows a tooltip after a pause of the pointer
        self.tray.screenshot(name, "640x200+0+0")

    def test_an_order_waiting_for_the_lab_service_shows_the_warning(self):
        self.labsim.misbehave("samplenumber", status=503)
        self.write_env()
        program = self.start_program("--monitor")
        self.assertIsNotNone(self.tray.icon(), program.log())
        self.assertEqual(self.tooltip(), "W7Z Korvani")
        plain_amber = self.amber_pixels()
        (self.gdt / "order.gdt").write_bytes(one_patient_gdt("4711"))
        self.assertTrue(program.wait_for("No sample number for"), program.log())
        waiting = re.compile(r"W7Z Korvani\n1 Auftrag wartet auf den Labordienst "
                             r"\(nächster Versuch \d\d:\d\d\)$")
        self.assertTrue(wait_until(lambda: waiting.match(self.tooltip() or ""), 10),
                        self.tooltip())
        self.screenshot("tray-warning-tooltip.png")
        self.assertTrue(wait_until(lambda: self.amber_pixels() > plain_amber + 10, 10),
                        (plain_amber, self.amber_pixels()))
        run = program.end()
        self.assertEqual(run.status, 0, run.stderr)

    def test_a_failed_print_warns_until_the_next_order_succeeds(self):
        marker = self.root / "fail-next-print"
        marker.write_bytes(b"")
        self.write_env(PRINT_COMMAND=f'sh -c "if rm {marker} 2>/dev/null; then exit 3; fi" sh %s')
        program = self.start_program("--monitor")
        self.assertIsNotNone(self.tray.icon(), program.log())
        (self.gdt / "first.gdt").write_bytes(one_patient_gdt("4711"))
        failed = re.compile(r"W7Z Korvani\nEtikett für Patient 4711 nicht gedruckt "
                            r"\(\d\d:\d\d\)$")
        self.assertTrue(wait_until(lambda: failed.match(self.tooltip() or ""), 20),
                        (self.tooltip(), program.log()))
        self.assertGreater(self.amber_pixels(), 10)
        (self.gdt / "second.gdt").write_bytes(one_patient_gdt("4712"))
        self.assertTrue(wait_until(lambda: self.tooltip() == "W7Z Korvani", 20),
                        (self.tooltip(), program.log()))
        self.assertTrue(wait_until(lambda: self.amber_pixels() < 10, 10))
        run = program.end()
        self.assertEqual(run.status, 0, run.stderr)


if __name__ == "__main__":
    unittest.main()
