"""The order journal fails closed: an order never ends because the program could not see its
file, the same file is the same order however its directory is spelled, records this version
does not understand survive, a journal that cannot be used lets no sample request out, and an
old entry never swallows a new order."""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import unittest
from pathlib import Path

from harness import PROGRAM, RECORDER, LabDesktopTest, NotificationService, Run, wait_until

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_exactly_once import gdt_bytes, patient  # noqa: E402
from test_journal import can_make_immutable  # noqa: E402

JOURNAL = "korvani.journal"
LABELS = "korvani.labels"
# The owner of files that belong to another user of the machine.
OTHER_UID = 65534
# A program that does not end by itself within this is taken to hang.
HANG = 30


def is_root():
    return os.geteuid() == 0


def without_root_powers():
    """The command prefix that lets a program meet file permissions as their owner would: as
    root, without the capabilities that read and write past them; otherwise none is needed."""
    if not is_root():
        return []
    return ["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"]


def checksum(body):
    return hashlib.sha256(body.encode()).hexdigest()[:16]


def journal_lines(data):
    return [line for line in data.decode(errors="replace").split("\n") if line]


def record_of(line):
    """The record of a journal line; the line's checksum must be one this test can make."""
    mark, body = line.split(" ", 1)
    if checksum(body) != mark:
        raise AssertionError(f"the journal's checksums are not the ones this test makes: {line}")
    return json.loads(body)


def line_of(record):
    body = json.dumps(record, separators=(",", ":"), ensure_ascii=False, sort_keys=True)
    return f"{checksum(body)} {body}\n"


class MountNamespace:
    """A private mount namespace, kept by a sleeping process: what is mounted in it is seen
    only by programs started in it, and stays between them."""

    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "--mount", "--propagation", "private",
                                        "sleep", "infinity"])
        # Until unshare has made the namespace, the holder is still in ours: whatever were
        # mounted "in it" then would cover the test's directories for everybody.
        ours = os.readlink("/proc/self/ns/mnt")
        if not wait_until(lambda: self._namespace() not in (None, ours), 10):
            self.stop()
            raise RuntimeError("unshare made no mount namespace of its own")

    def _namespace(self):
        try:
            return os.readlink(f"/proc/{self.holder.pid}/ns/mnt")
        except OSError:
            return None

    @staticmethod
    def usable():
        return is_root() and shutil.which("nsenter") and subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "true"],
            capture_output=True).returncode == 0

    def prefix(self, cwd):
        """The command prefix that starts a program in the namespace, in `cwd`."""
        return ["nsenter", "-t", str(self.holder.pid), "-m", "--",
                "sh", "-c", 'cd "$0" && exec "$@"', str(cwd)]

    def run(self, *command):
        subprocess.run(["nsenter", "-t", str(self.holder.pid), "-m", "--", *command],
                       check=True, capture_output=True)

    def path(self, path):
        """Where this process sees the namespace's `path`."""
        return Path(f"/proc/{self.holder.pid}/root{Path(path).resolve()}")

    def stop(self):
        self.holder.kill()
        self.holder.wait()


class FailClosedTest(LabDesktopTest):
    def setUp(self):
        super().setUp()
        # The recorder writes its arguments next to the PDF it was given: a printed label.
        self.print_command = f'{RECORDER} "%s.args" "%s"'
        self.order = self.gdt / "order.gdt"
        self.journal = self.work / JOURNAL

    def run_with(self, prefix, *args, timeout=60, env=None):
        """The program run as run_program does, started through the command `prefix`, with
        `env` added to its environment."""
        completed = subprocess.run([*prefix, PROGRAM, *args], cwd=self.work,
                                   env=dict(self.clean_env(), **(env or {})),
                                   stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                   timeout=timeout)
        return Run(completed, self.work)

    def run_ok(self, *args, prefix=(), env=None, **settings):
        self.write_env(**settings)
        run = self.run_with(prefix, *args, env=env)
        self.assertEqual(run.status, 0, run.stderr + run.log)
        return run

    def order_stopped_after_its_sample(self, prefix=(), write_order=True, **settings):
        """Runs the program once on patient 1's file with no print program: the lab issued a
        sample, the file waits with its journal entry. The journal's bytes."""
        if write_order:
            self.order.write_bytes(gdt_bytes(1))
        run = self.run_ok(prefix=prefix, PRINT_COMMAND="/no/such/printer %s", **settings)
        self.assertEqual(self.labsim.samples_issued(), 1, run.log)
        self.assertTrue(self.journal.is_file(), run.log)
        return self.journal.read_bytes()

    def assert_finished_with_one_sample(self, prefix=(), **settings):
        """A run with a print program finishes the order with the sample issued before."""
        run = self.run_ok(prefix=prefix, PRINT_COMMAND=self.print_command, **settings)
        self.assertEqual(self.labsim.samples_issued(), 1, run.log)
        self.assertEqual(self.labsim.posted(), [patient(1)], run.log)
        printed = [p for p in self.pdf.glob("*.pdf") if Path(f"{p}.args").exists()]
        self.assertEqual(len(printed), 1, run.log)
        return run

    def assert_nothing_ended(self, run, journal_before):
        self.assertEqual(self.journal.read_bytes(), journal_before, run.log)
        ended = [m for m in run.messages()
                 if m.startswith(("Order of sample ", "Order for patient ")) and " ends" in m]
        self.assertEqual(ended, [], run.log)


class GdtDirectoryNotSeen(FailClosedTest):
    """A start that cannot see its GDT directory ends no order, and the next start that sees
    it again asks for no second sample."""

    def test_missing_gdt_directory(self):
        journal = self.order_stopped_after_its_sample()
        away = self.root / "gdt-away"
        self.gdt.rename(away)
        run = self.run_with(())
        away.rename(self.gdt)

        self.assertEqual(run.status, 1, run.stderr + run.log)
        self.assert_nothing_ended(run, journal)
        self.assertEqual([m for m in run.messages() if "journal" in m.lower()], [], run.log)
        self.assertEqual(len(self.labsim.posted()), 1, run.log)
        self.assert_finished_with_one_sample()
        self.assertFalse(self.order.exists())

    def test_unlistable_gdt_directory(self):
        journal = self.order_stopped_after_its_sample()
        self.gdt.chmod(0)
        try:
            run = self.run_with(without_root_powers())
        finally:
            self.gdt.chmod(0o755)

        self.assert_nothing_ended(run, journal)
        self.assertEqual(len(self.labsim.posted()), 1, run.log)
        self.assert_finished_with_one_sample()
        self.assertFalse(self.order.exists())

    def test_empty_mount_point_of_a_share_not_mounted(self):
        if not MountNamespace.usable():
            self.skipTest("needs root and unshare --mount")
        share = MountNamespace()
        self.addCleanup(share.stop)
        # The share is mounted on GDT_DIR only for the programs started in the namespace.
        share.run("mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "gdt-share", str(self.gdt))
        self.assertFalse(os.path.ismount(self.gdt))
        mounted_order = share.path(self.order)
        mounted_order.write_bytes(gdt_bytes(1))
        journal = self.order_stopped_after_its_sample(prefix=share.prefix(self.work),
                                                      write_order=False)
        self.assertTrue(mounted_order.exists())
        self.assertEqual(list(self.gdt.iterdir()), [], "the mount is seen outside")

        # A start before the share is mounted sees the empty mount point.
        run = self.run_with(())
        self.assert_nothing_ended(run, journal)
        self.assertEqual(len(self.labsim.posted()), 1, run.log)

        self.assert_finished_with_one_sample(prefix=share.prefix(self.work))
        self.assertFalse(mounted_order.exists())


class GdtDirectorySpelledAnotherWay(FailClosedTest):
    """The journal finds a file's entries however GDT_DIR names its directory."""

    def check_found(self, written, started):
        """`written` and `started` take the test's root and give a GDT_DIR naming self.gdt."""
        (self.root / "link").symlink_to(self.gdt)
        (self.root / "root-link").symlink_to(self.root)
        self.order_stopped_after_its_sample(GDT_DIR=str(written(self.root)))
        run = self.assert_finished_with_one_sample(GDT_DIR=str(started(self.root)))
        self.assertFalse(self.order.exists(), run.log)

    def test_real_path_then_a_link_to_the_directory(self):
        self.check_found(lambda root: root / "gdt", lambda root: root / "link")

    def test_link_to_the_directory_then_the_real_path(self):
        self.check_found(lambda root: root / "link", lambda root: root / "gdt")

    def test_real_path_then_through_a_link_to_its_parent(self):
        self.check_found(lambda root: root / "gdt", lambda root: root / "root-link" / "gdt")


class RecordsNotChecked(FailClosedTest):
    """Records of a newer version (a kind or a field this one does not know) are kept as they
    stand in every rewrite of the journal; without the hash that checks records, nothing is
    sent and nothing dropped."""

    def test_unknown_kind_and_unknown_field_survive_every_start(self):
        journal = self.order_stopped_after_its_sample()
        entries = [record_of(line) for line in journal_lines(journal)]
        entry = next(r for r in entries if r.get("op") == "entry")
        newer = [
            line_of({"op": "hold", "file": entry["file"], "content": entry["content"],
                     "until": "2031-01-01T00:00:00Z"}),
            line_of(dict(entry, position=entry["position"] + 1, priority="urgent")),
        ]
        self.journal.write_bytes(journal + "".join(newer).encode())

        # A start that leaves the order waiting, one that finishes it, and one after it: each
        # rewrites the journal.
        for finish in (False, True, True):
            if finish:
                run = self.assert_finished_with_one_sample()
            else:
                run = self.run_ok(PRINT_COMMAND="/no/such/printer %s")
            kept = self.journal.read_bytes().decode(errors="replace")
            for line in newer:
                self.assertIn(line, kept, run.log)
        self.assertFalse(self.order.exists())
        # The last start did rewrite the journal: the finished order's records are gone.
        self.assertEqual([line for line in journal_lines(journal) if line in kept], [], kept)

    def test_without_the_hash_nothing_is_sent_and_the_journal_is_kept(self):
        journal = self.order_stopped_after_its_sample()
        second = self.gdt / "second.gdt"
        second.write_bytes(gdt_bytes(2))
        # The test build takes the hash away as a libcrypto that cannot be loaded does.
        fault = {"VIDUVORORI_E2E_DIGEST_FAULT": "libcrypto.so.3: cannot open shared object file"}
        run = self.run_with((), env=fault)
        self.assertEqual(self.labsim.posted(), [patient(1)], run.log)
        self.assertEqual(self.journal.read_bytes(), journal, run.log)
        self.assertEqual(second.read_bytes(), gdt_bytes(2))
        self.assertTrue(self.order.exists(), run.log)

        # With the hash back, the first order goes on with its sample.
        second.unlink()
        self.assert_finished_with_one_sample()
        self.assertFalse(self.order.exists())


class JournalNotUsable(FailClosedTest):
    """A journal that cannot take the record of a request lets no request out: the file waits,
    an error record and a notification name the journal, and nothing hangs."""

    def setUp(self):
        super().setUp()
        self.service = NotificationService(self.desktop, self.root).start()
        self.addCleanup(self.service.stop)
        self.elsewhere = self.root / "elsewhere"
        self.elsewhere.mkdir()

    def check_nothing_posted(self, spoil, prefix=()):
        """Spoils the journal with `spoil()`, then runs the program once on patient 1's file
        (through the command `prefix`)."""
        order = gdt_bytes(1)
        self.order.write_bytes(order)
        self.write_env(PRINT_COMMAND=self.print_command)
        spoil()
        program = subprocess.Popen([*prefix, PROGRAM], cwd=self.work, env=self.clean_env(),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        try:
            out, err = program.communicate(timeout=HANG)
        except subprocess.TimeoutExpired:
            program.kill()
            program.communicate()
            self.fail(f"the program hangs; posted: {self.labsim.posted()}")
        run = Run(subprocess.CompletedProcess([], program.returncode, out, err), self.work)

        self.assertEqual(self.labsim.posted(), [], run.stderr + run.log)
        self.assertEqual(self.order.read_bytes(), order)
        self.assertTrue(any(level == "ERROR" and JOURNAL in m for level, m in run.records()),
                        run.log)
        self.assertTrue(any(JOURNAL in n["body"] for n in self.service.notifications()),
                        self.service.notifications())
        return run

    def test_a_directory_in_its_place(self):
        self.check_nothing_posted(lambda: self.journal.mkdir())

    def test_a_fifo_in_its_place(self):
        self.check_nothing_posted(lambda: os.mkfifo(self.journal))

    def test_a_dangling_link_in_its_place(self):
        self.check_nothing_posted(lambda: self.journal.symlink_to(self.elsewhere / JOURNAL))
        self.assertFalse((self.elsewhere / JOURNAL).exists())

    def test_a_link_to_another_users_file_in_its_place(self):
        if not is_root():
            self.skipTest("needs root to give a file to another user")
        target = self.elsewhere / "theirs"

        def spoil():
            target.write_bytes(b"")
            os.chown(target, OTHER_UID, OTHER_UID)
            self.journal.symlink_to(target)
        self.check_nothing_posted(spoil)
        self.assertEqual(target.read_bytes(), b"")

    def test_another_users_journal_that_cannot_be_read(self):
        if not is_root():
            self.skipTest("needs root to give a file to another user")

        def spoil():
            self.journal.write_bytes(b"")
            self.journal.chmod(0o600)
            os.chown(self.journal, OTHER_UID, OTHER_UID)
        self.check_nothing_posted(spoil, prefix=without_root_powers())

    def test_a_disk_that_fills_while_the_program_runs(self):
        if not MountNamespace.usable():
            self.skipTest("needs root and unshare --mount")
        disk = MountNamespace()
        self.addCleanup(disk.stop)
        # The working directory is a small disk of its own.
        disk.run("mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "small-disk", str(self.work))
        work = disk.path(self.work)
        self.write_env(PRINT_COMMAND=self.print_command)
        shutil.copy(self.work / ".env", work / ".env")
        program = subprocess.Popen([*disk.prefix(self.work), PROGRAM, "--debug", "--monitor"],
                                   env=self.clean_env(), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: program.poll() is None and (program.kill(), program.wait()))
        log = work / "korvani.log"

        def logged(text):
            return log.is_file() and text in log.read_text(errors="replace")
        self.assertTrue(wait_until(lambda: logged("Checking for existing files on startup"),
                                   HANG), program.poll())
        # The small disk is there, and only in the namespace.
        self.assertLess(os.statvfs(work).f_blocks * os.statvfs(work).f_frsize, 1 << 20)
        self.assertFalse(os.path.ismount(self.work))
        # dd ends with "No space left on device"; bounded all the same.
        subprocess.run(["dd", "if=/dev/zero", f"of={work / 'filler'}", "bs=1k", "count=1024"],
                       capture_output=True)
        order = gdt_bytes(1)
        (self.outside / "order.gdt").write_bytes(order)
        os.rename(self.outside / "order.gdt", self.order)

        told = wait_until(lambda: any(JOURNAL in n["body"]
                                      for n in self.service.notifications()), HANG)
        program.send_signal(signal.SIGTERM)
        try:
            program.wait(HANG)
        except subprocess.TimeoutExpired:
            self.fail("SIGTERM did not end the program")
        self.assertEqual(self.labsim.posted(), [])
        self.assertEqual(self.order.read_bytes(), order)
        self.assertTrue(told, self.service.notifications())
        self.assertEqual(program.returncode, 0)


class FifoInPlaceOfAStateFile(FailClosedTest):
    """A FIFO under the name of the journal or of the label list neither holds up the start nor
    keeps SIGTERM from ending the program."""

    def check_start_and_end(self, name):
        self.order.write_bytes(gdt_bytes(1))
        self.write_env(PRINT_COMMAND=self.print_command)
        os.mkfifo(self.work / name)
        program = self.start_program("--debug", "--monitor")
        watching = program.wait_for("Checking for existing files on startup", timeout=HANG)
        program.send_signal(signal.SIGTERM)
        try:
            program.process.wait(HANG)
        except subprocess.TimeoutExpired:
            self.fail(f"SIGTERM did not end the program; the log:\n{program.log()}")
        run = program.wait()
        self.assertTrue(watching, run.log)
        self.assertEqual(run.status, 0, run.stderr + run.log)
        return run

    def test_journal(self):
        run = self.check_start_and_end(JOURNAL)
        self.assertEqual(self.labsim.posted(), [], run.log)
        self.assertTrue(self.order.exists())

    def test_label_list(self):
        self.check_start_and_end(LABELS)


class DoneFileRemovedWhileNotRunning(FailClosedTest):
    """A done file that could not be deleted, removed while the program was not running: the
    same bytes written again are a new order."""

    def test_same_bytes_written_again_are_a_new_order(self):
        if not can_make_immutable(self.root / "probe"):
            self.skipTest("chattr +i is not available here")
        self.order.write_bytes(gdt_bytes(1))
        subprocess.run(["chattr", "+i", str(self.order)], check=True)
        self.addCleanup(lambda: subprocess.run(["chattr", "-i", str(self.order)],
                                               capture_output=True))
        run = self.run_ok(PRINT_COMMAND=self.print_command)
        self.assertEqual(self.labsim.posted(), [patient(1)], run.log)
        self.assertTrue(self.order.exists(), run.log)
        done = self.order.stat()

        subprocess.run(["chattr", "-i", str(self.order)], check=True)
        self.order.unlink()
        self.order.write_bytes(gdt_bytes(1))
        # Written later: another modification time, whatever the file system's resolution.
        os.utime(self.order, ns=(done.st_atime_ns, done.st_mtime_ns + 5 * 10**9))
        run = self.run_ok(PRINT_COMMAND=self.print_command)

        self.assertEqual(self.labsim.posted(), [patient(1), patient(1)], run.log)
        self.assertEqual(self.labsim.samples_issued(), 2)
        self.assertFalse(self.order.exists(), run.log)
        printed = [p for p in self.pdf.glob("*.pdf") if Path(f"{p}.args").exists()]
        self.assertEqual(len(printed), 2, run.log)


if __name__ == "__main__":
    unittest.main()
