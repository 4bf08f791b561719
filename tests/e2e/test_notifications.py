"""Desktop notifications for failed handlings: the program tells the desktop's notification
service on the session bus (here a recorder of every Notify call) when a label did not come
out, and nothing else."""

import shutil
import sys
import unittest
from pathlib import Path

from harness import TOKEN, LabDesktopTest, NotificationService, wait_until

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "demo"))
import gdt_samples  # noqa: E402

CRITICAL = 2
NORMAL = 1


def gdt_bytes(number, family="Müller-Weiß"):
    return gdt_samples.lines(gdt_samples.master_data_3x(number, family, "Jürgen", "19610403",
                                                        "M"))


class NotificationTest(LabDesktopTest):
    def setUp(self):
        super().setUp()
        self.service = None

    def start_service(self, **options):
        self.service = NotificationService(self.desktop, self.root, **options).start()
        self.addCleanup(self.service.stop)
        return self.service

    def write_gdt(self, name, number, family="Müller-Weiß"):
        (self.gdt / name).write_bytes(gdt_bytes(number, family))

    def notifications(self):
        return self.service.notifications()

    def check_notification(self, notification, urgency, *parts):
        self.assertEqual(notification["summary"], "W7Z Korvani", notification)
        self.assertEqual(notification["urgency"], urgency, notification)
        for part in parts:
            self.assertIn(part, notification["body"])
        self.assertNotIn(TOKEN, str(notification))
        # No patient data beyond number and family name.
        self.assertNotIn("Jürgen", notification["body"])
        self.assertNotIn("1961", notification["body"])


class FailedOrders(NotificationTest):
    def only_notification(self, content=None, **settings):
        """Runs the program once on one GDT file (an order for patient 4711, or `content`)
        with `settings` in its .env: the run and the one notification it gave."""
        self.start_service()
        (self.gdt / "order.gdt").write_bytes(content or gdt_bytes("4711"))
        self.write_env(**settings)
        run = self.run_program()
        self.assertEqual(run.status, 0, run.stderr)
        notifications = self.notifications()
        self.assertEqual(len(notifications), 1, notifications)
        return run, notifications[0]

    def test_missing_print_program_is_one_critical_notification(self):
        run, notification = self.only_notification(PRINT_COMMAND="/no/such/printer %s")
        self.check_notification(notification, CRITICAL, "4711", "Müller-Weiß",
                                "Druckbefehl konnte nicht gestartet werden")
        numbers = [m.split(": ", 1)[1] for m in run.messages() if m.startswith("Sample number is")]
        self.assertEqual(len(numbers), 1, run.log)
        self.assertIn(numbers[0], notification["body"])

    def test_pdf_download_404_is_one_notification_that_the_label_is_missing(self):
        self.labsim.misbehave("pdf", status=404, body="[]")
        _, notification = self.only_notification()
        self.assertEqual(self.labsim.pdf_requests(), 3)
        self.check_notification(notification, CRITICAL, "Kein Etikett", "4711",
                                "im Portal des Labors drucken")

    def test_print_program_exiting_3_is_one_normal_notification(self):
        _, notification = self.only_notification(PRINT_COMMAND="sh -c \"exit 3\" %s")
        self.assertFalse((self.gdt / "order.gdt").exists())
        self.check_notification(notification, NORMAL, "4711", "Status 3")

    def test_unreadable_gdt_file_is_one_notification(self):
        _, notification = self.only_notification(b"not a GDT file\r\n")
        self.check_notification(notification, CRITICAL, "Die GDT-Datei order.gdt konnte nicht gelesen")

    def test_successful_order_and_dump_config_show_nothing(self):
        self.start_service()
        self.write_gdt("order.gdt", "4711")
        self.write_env()
        run = self.run_program()
        self.assertEqual(run.status, 0, run.stderr)
        self.assertFalse((self.gdt / "order.gdt").exists())
        self.write_gdt("order.gdt", "4712")
        self.assertEqual(self.run_program("--dump-config", "--auth-token", "x").status, 0)

        self.assertEqual(self.notifications(), [])


class Floods(NotificationTest):
    def test_six_files_failing_at_once_are_three_notifications_and_one_summary(self):
        self.start_service()
        for n in range(1, 7):
            self.write_gdt(f"p{n}.gdt", f"10{n}")
        self.write_env(AUTH_TOKEN="wrong-token")
        run = self.run_program()
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(len(list(self.gdt_entries())), 6, "the files wait for a later attempt")

        notifications = self.notifications()
        self.assertEqual(len(notifications), 4, notifications)
        for notification in notifications[:3]:
            self.check_notification(notification, CRITICAL, "Labordienst")
        numbers = {n["body"].split("Patient ")[1].split(" ")[0] for n in notifications[:3]}
        self.assertEqual(len(numbers), 3, notifications)
        self.check_notification(notifications[3], CRITICAL, "Außerdem sind 3 weitere Aufträge")

    def test_same_file_failing_again_unchanged_is_shown_once(self):
        """While monitoring: the timed retry and the same file moved out and back fail again,
        unchanged; a new file under the same name is a new order."""
        self.start_service()
        self.write_gdt("order.gdt", "4711")
        self.write_env(AUTH_TOKEN="wrong-token")
        program = self.start_program("--monitor")
        refused = "sample number from server: "
        self.assertTrue(program.wait_for(refused, 1), program.log())
        # The retry comes about a minute after the failed attempt.
        self.assertTrue(program.wait_for("Trying Some(", 1, timeout=120), program.log())
        self.assertTrue(program.wait_for(refused, 2), program.log())
        shutil.move(self.gdt / "order.gdt", self.outside / "order.gdt")
        shutil.move(self.outside / "order.gdt", self.gdt / "order.gdt")
        self.assertTrue(program.wait_for(refused, 3), program.log())
        self.write_gdt("order.gdt", "4712", "Schulze")
        self.assertTrue(wait_until(lambda: len(self.notifications()) >= 2), program.log())
        run = program.end()
        self.assertEqual(run.status, 0, run.stderr)

        notifications = self.notifications()
        self.assertEqual(len(notifications), 2, notifications)
        self.check_notification(notifications[0], CRITICAL, "4711", "Müller-Weiß")
        self.check_notification(notifications[1], CRITICAL, "4712", "Schulze")


class WithoutService(NotificationTest):
    def run_refused_order(self):
        """A run with one abandoned order (no sample) and --debug: status and records."""
        shutil.rmtree(self.gdt)
        self.gdt.mkdir()
        self.write_gdt("order.gdt", "4711")
        log = self.work / "korvani.log"
        if log.exists():
            log.unlink()
        self.write_env(AUTH_TOKEN="wrong-token")
        run = self.run_program("--debug")
        self.assertEqual(run.status, 0, run.stderr)
        self.assertTrue((self.gdt / "order.gdt").exists())
        return run

    def check_unchanged_but_one_debug_record(self, refuse):
        self.start_service()
        shown = self.run_refused_order()
        self.assertEqual(len(self.notifications()), 1)
        self.service.stop()
        if refuse:
            self.start_service(refuse=True)
        missing = self.run_refused_order()

        records = lambda run: [(level, m) for level, m in run.records() if level != "DEBUG"]
        self.assertEqual(records(missing), records(shown))
        # GDK's harmless note on embedding the icon comes or not, by timing.
        errors = lambda run: [line for line in run.stderr.splitlines()
                              if line and "gdk_window_thaw_toplevel_updates" not in line]
        self.assertEqual(errors(missing), errors(shown))
        not_shown = [m for level, m in missing.records() if m.startswith("Notification not shown")]
        self.assertEqual(len(not_shown), 1, missing.log)
        self.assertEqual([m for m in shown.messages() if m.startswith("Notification")], [])
        return not_shown[0]

    def test_no_notification_service_on_the_bus(self):
        record = self.check_unchanged_but_one_debug_record(refuse=False)
        self.assertIn("org.freedesktop.Notifications", record)

    def test_notification_service_refusing(self):
        record = self.check_unchanged_but_one_debug_record(refuse=True)
        self.assertIn("refused by the test", record)


if __name__ == "__main__":
    unittest.main()
