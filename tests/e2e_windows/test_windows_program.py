"""viduvorori.exe under Wine, run as a user would: in a temporary working directory with its
own .env naming Windows paths, on a private X display with a tray host, against the host's
lab-service simulator. The program's output files are looked at from the host side."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "demo"))
import gdt_samples  # noqa: E402
from harness import DIRECTORY_LOCK, TOKEN, Desktop, LabSim, Run, wait_until  # noqa: E402

PROGRAM = os.environ.get("VIDUVORORI_EXE", "")
TRUST_CA = os.environ.get("TRUST_CA_EXE", "")
RECORDER = os.environ.get("ARG_RECORDER_EXE", "")
WRITER = os.environ.get("GDT_WRITER_EXE", "")
PKI_DIR = os.environ.get("TEST_PKI_DIR", "")
SAMPLE_ENV = os.environ.get("SAMPLE_ENV", "")

SETTINGS = ("GDT_DIR", "PDF_DIR", "AUTH_TOKEN", "DELAY", "PRINT_COMMAND", "PDF_KEEP_SECONDS")
PROXIES = ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
           "no_proxy", "NO_PROXY")


def windows_path(path):
    """The path as a Windows program sees a host path: on drive Z:, with backslashes."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


class WinePrefix:
    """A copy of the caller's Wine prefix (or a new one) with a wineserver of its own, so that
    Wine's desktop uses the private display; the test CA is trusted in it."""

    def __init__(self, root, desktop_env):
        self.root = Path(root)
        self.path = self.root / "wineprefix"
        source = os.environ.get("WINEPREFIX", "")
        # A running wineserver writes a new prefix's registry to disk only when it ends or
        # after half a minute; a copy without it would lack Wine's TLS set-up. Then Wine
        # makes a new prefix here (make check-windows restarts the server to avoid that).
        if source and (Path(source) / "system.reg").is_file():
            subprocess.run(["cp", "-a", source, str(self.path)], check=True)
        self.path.mkdir(exist_ok=True)
        env = {k: v for k, v in os.environ.items()
               if k not in SETTINGS + PROXIES + ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(desktop_env)
        env.update({"WINEPREFIX": str(self.path), "WINEDEBUG": "-all", "WINEARCH": "win64",
                    "WINEDLLOVERRIDES": "mscoree=d;mshtml=d;winemenubuilder.exe=d"})
        self.env = env
        self.runs = 0

    def start(self):
        # One server for all runs; Wine's services get files, never the test runner's pipes.
        subprocess.run(["wineserver", "-p"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        status, out, err = self.run([TRUST_CA, windows_path(Path(PKI_DIR) / "ca.pem"),
                                     windows_path(Path(PKI_DIR) / "server.pem")], cwd=self.root)
        if status != 0:
            raise RuntimeError(f"trusting the test CA failed ({status}): {out}{err}")
        return self

    def run(self, command, cwd, timeout=60):
        """Runs a Windows program; its status, standard output and standard error."""
        self.runs += 1
        out_path = self.root / f"run{self.runs}.out"
        err_path = self.root / f"run{self.runs}.err"
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            status = subprocess.run(["wine", *command], cwd=cwd, env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    timeout=timeout).returncode
        return (status, out_path.read_bytes().decode(errors="replace"),
                err_path.read_bytes().decode(errors="replace"))

    def spawn(self, command, cwd):
        """Starts a Windows program; its standard output and error go to files in `cwd`."""
        self.runs += 1
        with open(Path(cwd) / f"run{self.runs}.out", "wb") as out, \
                open(Path(cwd) / f"run{self.runs}.err", "wb") as err:
            return subprocess.Popen(["wine", *command], cwd=cwd, env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=err)

    def add_network_drive(self, letter, directory):
        """Makes `letter` a drive that shows `directory` and that Windows programs see as a
        network drive (Wine's drive types are in its registry). Wine's mount manager reads
        them as it starts, so the server is started again."""
        (self.path / "dosdevices" / letter).symlink_to(directory)
        status, out, err = self.run(["reg", "add", r"HKLM\Software\Wine\Drives", "/v", letter,
                                     "/d", "network", "/f"], cwd=self.root)
        if status != 0:
            raise RuntimeError(f"reg add failed ({status}): {out}{err}")
        self.stop()
        subprocess.run(["wineserver", "-w"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-p"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)

    def end_session(self):
        """Ends the user's session as a logoff does: every program with a window is asked
        whether it may end and then told that it ends."""
        return self.run(["wineboot", "--end-session"], cwd=self.root)

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


ROOT = None
WINE = None
NETWORK_DRIVE = None  # the host directory that drive N: shows, as a network drive


def setUpModule():
    """One private desktop and one Wine prefix for all cases."""
    global ROOT, WINE
    if not (PROGRAM and TRUST_CA and RECORDER and PKI_DIR):
        raise unittest.SkipTest("VIDUVORORI_EXE, TRUST_CA_EXE, ARG_RECORDER_EXE or "
                                "TEST_PKI_DIR is not set")
    for tool in ("wine", "wineserver", "Xvfb", "trayer", "dbus-daemon"):
        if shutil.which(tool) is None:
            raise unittest.SkipTest(f"{tool} is missing")
    global NETWORK_DRIVE
    ROOT = Path(tempfile.mkdtemp(prefix="viduvorori-e2e-windows-"))
    NETWORK_DRIVE = ROOT / "network-drive"
    NETWORK_DRIVE.mkdir()
    unittest.addModuleCleanup(shutil.rmtree, ROOT, ignore_errors=True)
    desktop = Desktop().start()
    unittest.addModuleCleanup(desktop.stop)
    WINE = WinePrefix(ROOT, desktop.env)
    unittest.addModuleCleanup(WINE.stop)
    WINE.start()
    WINE.add_network_drive("n:", NETWORK_DRIVE)


class WindowsProgramTest(unittest.TestCase):
    def setUp(self):
        self.case = Path(tempfile.mkdtemp(prefix="case-", dir=ROOT))
        self.work = self.case / "work"
        self.gdt = self.case / "gdt"
        self.pdf = self.case / "pdf"
        self.work.mkdir()
        self.gdt.mkdir()

    def gdt_entries(self):
        """What is in the GDT directory besides the program's lock file."""
        return [p for p in self.gdt.iterdir() if p.name != DIRECTORY_LOCK]

    def run_program(self, *args):
        status, out, err = WINE.run([PROGRAM, *args], cwd=self.work)
        completed = subprocess.CompletedProcess(args, status, out.encode(), err.encode())
        return Run(completed, self.work)


class GdtFilesTest(WindowsProgramTest):
    def setUp(self):
        super().setUp()
        self.labsim = LabSim(self.case).start()
        self.addCleanup(self.labsim.stop)

    def header(self, request, name):
        return [value for key, value in request["headers"] if key == name]

    def test_master_data_becomes_a_printed_label_and_a_malformed_file_stays(self):
        (self.gdt / "mueller.gdt").write_bytes(gdt_samples.lines(gdt_samples.master_data_3x(
            "4711", "Müller-Weiß", "Jürgen", "19610403", "M")))
        bad = bytearray(gdt_samples.lines(gdt_samples.master_data_3x(
            "99", "Kaputt", "Karl", "19700101", "M")))
        bad[0:3] = b"099"  # a wrong declared length on the first line
        (self.gdt / "kaputt.gdt").write_bytes(bytes(bad))
        # The recorder writes its arguments next to the PDF it was given.
        print_command = f'"{windows_path(RECORDER)}" "%s.args" "%s"'
        (self.work / ".env").write_text(
            f"GDT_DIR='{windows_path(self.gdt)}'\n"
            f"PDF_DIR='{windows_path(self.pdf)}'\n"
            f"AUTH_TOKEN='{TOKEN}'\n"
            f"PRINT_COMMAND='{print_command}'\n")

        run = self.run_program()
        self.assertEqual(run.status, 0, run.stderr + run.log)

        requests = self.labsim.requests()
        posts = [r for r in requests if r["method"] == "POST"]
        self.assertEqual(len(posts), 1, f"{requests}\n{run.log}")
        self.assertEqual(posts[0]["path"], "/v1/samplenumber")
        self.assertEqual(posts[0]["body"],
                         '{"patientBirthday":"1961-04-03","patientFamilyName":"Müller-Weiß",'
                         '"patientGivenName":"Jürgen","patientNumber":"4711","sex":"MALE"}')
        self.assertEqual(self.header(posts[0], "authorization"), [f"Bearer {TOKEN}"])
        self.assertEqual(self.header(posts[0], "user-agent"), ["dovudededi/0.1.0"])
        self.assertEqual(self.header(posts[0], "content-type"), ["application/json"])

        pdfs = sorted(self.pdf.glob("*.pdf"))
        self.assertEqual(len(pdfs), 1, list(self.pdf.iterdir()) if self.pdf.exists() else [])
        sample_id = pdfs[0].stem
        self.assertRegex(sample_id,
                         r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
        gets = [r for r in requests if r["method"] == "GET"]
        self.assertEqual([g["path"] for g in gets], [f"/v1/samplenumber/{sample_id}/pdf"])
        self.assertEqual(self.header(gets[0], "authorization"), [f"Bearer {TOKEN}"])
        self.assertTrue(pdfs[0].read_bytes().startswith(b"%PDF-"))

        args_file = Path(f"{pdfs[0]}.args")
        self.assertTrue(args_file.exists(), "the print program was not started")
        args = [a.decode() for a in args_file.read_bytes().split(b"\0")[:-1]]
        pdf_path = windows_path(pdfs[0])
        self.assertEqual(args[1:], [f"{pdf_path}.args", pdf_path])
        self.assertTrue(args[0].lower().endswith("arg_recorder.exe"), args)

        self.assertFalse((self.gdt / "mueller.gdt").exists())
        self.assertTrue((self.gdt / "kaputt.gdt").exists())
        records = run.records()
        messages = run.messages()
        self.assertIn("Requesting sample number for 4711 (Müller-Weiß)", messages)
        self.assertTrue(any(m.startswith("Sample number is: ") for m in messages), run.log)
        self.assertIn(("WARN", "Could not load GDT file: InvalidGdtLineLength -> Trying low level"),
                      records)
        self.assertIn(("ERROR", "Failed to load GDT file: InvalidGdtLineLength"), records)
        self.assertIn("end of handling", messages)
        self.assertEqual(messages[-1], "Shuting down, no monitor command line argument given")
        self.assertNotIn(TOKEN, run.log)


    def test_check_writes_its_lines_orders_nothing_and_names_a_missing_printer(self):
        (self.gdt / "waiting.gdt").write_bytes(gdt_samples.lines(gdt_samples.master_data_3x(
            "4711", "Müller-Weiß", "Jürgen", "19610403", "M")))
        settings = (f"GDT_DIR='{windows_path(self.gdt)}'\n"
                    f"PDF_DIR='{windows_path(self.pdf)}'\n"
                    f"AUTH_TOKEN='{TOKEN}'\n")
        (self.work / ".env").write_text(
            settings + f"PRINT_COMMAND='\"{windows_path(RECORDER)}\" \"%s\"'\n")
        run = self.run_program("--check")
        self.assertEqual(run.status, 0, run.stdout + run.stderr)
        lines = run.stdout.replace("\r\n", "\n").splitlines()
        self.assertEqual([line.split(":")[0] for line in lines],
                         ["ok   .env", "ok   GDT_DIR", "ok   AUTH_TOKEN", "ok   PRINT_COMMAND",
                          "ok   GDT directory", "ok   PDF directory", "ok   print program",
                          "ok   lab service"], run.stdout)
        self.assertIn("1 GDT file waiting", run.stdout)
        self.assertIn("token accepted (status 404)", run.stdout)
        self.assertFalse(run.log_exists)
        self.assertTrue((self.gdt / "waiting.gdt").exists())
        self.assertEqual([r["method"] for r in self.labsim.requests()], ["GET"])

        (self.work / ".env").write_text(settings + "PRINT_COMMAND='no-such-printer %s'\n")
        run = self.run_program("--check")
        self.assertEqual(run.status, 1, run.stdout)
        self.assertIn('FAIL print program: "no-such-printer" cannot be started: Os { code: 2,',
                      run.stdout)

    def test_a_batch_script_prints_a_label_stored_under_a_path_cmd_would_misread(self):
        (self.gdt / "meier.gdt").write_bytes(gdt_samples.lines(gdt_samples.master_data_3x(
            "4712", "Meier", "Anna", "19800101", "W")))
        # No blank that would make any quoting put it in quotes. ("%" too on Windows; Wine's
        # cmd expands a script's arguments once more.)
        self.pdf = self.case / "Labels&Co(Praxis)"
        # Named by its full path (the working directory is never searched for the print
        # program); it hands its first argument to the recorder as cmd gave it to the script.
        script = self.work / "print-label.bat"
        script.write_bytes(f'@"{windows_path(RECORDER)}" "%~1.args" %1\r\n'.encode())
        (self.work / ".env").write_text(
            f"GDT_DIR='{windows_path(self.gdt)}'\n"
            f"PDF_DIR='{windows_path(self.pdf)}'\n"
            f"AUTH_TOKEN='{TOKEN}'\n"
            f"PRINT_COMMAND='\"{windows_path(script)}\" \"%s\"'\n")

        run = self.run_program("--debug")
        self.assertEqual(run.status, 0, run.stderr + run.log)
        pdfs = sorted(self.pdf.glob("*.pdf"))
        self.assertEqual(len(pdfs), 1, run.log)
        pdf_path = windows_path(pdfs[0])
        args_file = Path(f"{pdfs[0]}.args")
        self.assertTrue(args_file.exists(), f"the script did not start the recorder\n{run.log}")
        args = [a.decode() for a in args_file.read_bytes().split(b"\0")[:-1]]
        self.assertEqual(args[1:], [f"{pdf_path}.args", pdf_path], run.log)
        self.assertFalse((self.gdt / "meier.gdt").exists())


    def write_order_env(self, print_command):
        (self.work / ".env").write_text(
            f"GDT_DIR='{windows_path(self.gdt)}'\n"
            f"PDF_DIR='{windows_path(self.pdf)}'\n"
            f"AUTH_TOKEN='{TOKEN}'\n"
            f"PRINT_COMMAND='{print_command}'\n")

    def test_an_order_whose_print_program_was_missing_goes_on_with_its_sample(self):
        order = self.gdt / "order.gdt"
        order.write_bytes(gdt_samples.lines(gdt_samples.master_data_3x(
            "4711", "Müller-Weiß", "Jürgen", "19610403", "M")))
        self.write_order_env(r"Z:\no\such\printer.exe %s")
        run = self.run_program()
        self.assertEqual(run.status, 0, run.stderr + run.log)
        self.assertTrue(order.exists(), run.log)
        journal = self.work / "korvani.journal"
        self.assertTrue(journal.exists(), run.log)

        # A crash cut the journal's last record; what is left still holds the sample.
        whole = journal.read_bytes()
        journal.write_bytes(whole[:len(whole) - 20])
        self.write_order_env(f'"{windows_path(RECORDER)}" "%s.args" "%s"')
        run = self.run_program()
        self.assertEqual(run.status, 0, run.stderr + run.log)
        posts = [r for r in self.labsim.requests() if r["method"] == "POST"]
        self.assertEqual(len(posts), 1, run.log)
        self.assertEqual(self.labsim.samples_issued(), 1)
        pdfs = sorted(self.pdf.glob("*.pdf"))
        self.assertEqual(len(pdfs), 1, run.log)
        self.assertTrue(Path(f"{pdfs[0]}.args").exists(), run.log)
        self.assertFalse(order.exists(), run.log)
        self.assertTrue(any(level == "WARN" and "is damaged and skipped" in m
                            for level, m in run.records()), run.log)
        self.assertTrue(any(m.startswith("Resuming the order of sample") for m in run.messages()),
                        run.log)


class MonitoringTest(WindowsProgramTest):
    """The program watching its GDT directory, files written into it by a Windows program as
    a practice's software writes them, and the session ended as a logoff ends it."""

    def setUp(self):
        super().setUp()
        if not WRITER:
            self.skipTest("GDT_WRITER_EXE is not set")
        self.labsim = LabSim(self.case).start()
        self.addCleanup(self.labsim.stop)
        self.sources = self.case / "sources"
        self.sources.mkdir()
        self.processes = []
        self.addCleanup(self.stop_programs)

    def stop_programs(self):
        if any(p.poll() is None for p in self.processes):
            WINE.end_session()
        for process in self.processes:
            try:
                process.wait(30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def write_env(self, work, gdt_dir=None):
        # The recorder writes its arguments next to the PDF it was given.
        print_command = f'"{windows_path(RECORDER)}" "%s.args" "%s"'
        work.mkdir(exist_ok=True)
        (work / ".env").write_text(
            f"GDT_DIR='{gdt_dir or windows_path(self.gdt)}'\n"
            f"PDF_DIR='{windows_path(self.pdf)}'\n"
            f"AUTH_TOKEN='{TOKEN}'\n"
            f"PRINT_COMMAND='{print_command}'\n")

    def log(self, work):
        path = work / "korvani.log"
        return path.read_bytes().decode(errors="replace") if path.exists() else ""

    def count(self, work, prefix):
        return sum(line.split(") ", 1)[1][7:].startswith(prefix)
                   for line in self.log(work).split("\n")
                   if line.startswith("[") and ") " in line)

    def wait_for(self, work, prefix, count=1, timeout=60):
        self.assertTrue(wait_until(lambda: self.count(work, prefix) >= count, timeout),
                        f"no {count}x '{prefix}' in\n{self.log(work)}")

    def monitor(self, work):
        """Starts the program with --monitor in `work`; waits until it watches."""
        self.processes.append(WINE.spawn([PROGRAM, "--monitor", "--debug"], cwd=work))
        self.wait_for(work, "Checking for existing files on startup")

    def end_session(self, works):
        """Ends the session; the run of the program in each of `works`, in that order."""
        status, out, err = WINE.end_session()
        self.assertEqual(status, 0, out + err)
        runs = []
        for process, work in zip(self.processes, works):
            process.wait(60)
            runs.append(Run(subprocess.CompletedProcess([], process.returncode, b"", b""), work))
        return runs

    def patient(self, number):
        return gdt_samples.lines(gdt_samples.master_data_3x(
            number, f"Familie{number}", f"Vorname{number}", "19610403", "M"))

    def write_slowly(self, *files):
        """Writes each (patient number, target) with the Windows writer, a line a write."""
        arguments = []
        for number, target in files:
            source = self.sources / f"{number}.gdt"
            source.write_bytes(self.patient(number))
            arguments += [windows_path(source), windows_path(target)]
        status, out, err = WINE.run([WRITER, "20", *arguments], cwd=self.case)
        self.assertEqual(status, 0, out + err)

    def posted(self):
        return [json.loads(r["body"]) for r in self.labsim.requests() if r["method"] == "POST"]

    def expected_order(self, number):
        return {"patientBirthday": "1961-04-03", "patientFamilyName": f"Familie{number}",
                "patientGivenName": f"Vorname{number}", "patientNumber": number, "sex": "MALE"}

    def set_behaviour(self, **behaviour):
        subprocess.run(["curl", "-s", "--cacert", f"{PKI_DIR}/ca.pem", "-d", json.dumps(behaviour),
                        f"https://localhost:{os.environ['LAB_PORT']}/_control/behaviour"],
                       check=True, stdout=subprocess.DEVNULL)

    def test_one_file_name_written_again_and_again_gives_one_order_per_complete_write(self):
        # The practice software writes every order into the same file, line by line; the next
        # one once the program has taken the last.
        self.write_env(self.work)
        self.monitor(self.work)
        target = self.gdt / "praxis.gdt"
        numbers = ["31", "32", "33"]
        for handled, number in enumerate(numbers):
            self.wait_for(self.work, "end of handling", count=handled)
            self.assertTrue(wait_until(lambda: not target.exists()), self.log(self.work))
            self.write_slowly((number, target))
        self.wait_for(self.work, "end of handling", count=len(numbers))
        [run] = self.end_session([self.work])

        self.assertEqual(run.status, 0, run.log)
        self.assertEqual(self.posted(), [self.expected_order(n) for n in numbers], run.log)
        messages = run.messages()
        self.assertEqual(messages.count("end of handling"), len(numbers), run.log)
        self.assertEqual(sum(m.startswith("Trying to read") for m in messages), len(numbers))
        self.assertFalse([m for m in messages if m.startswith("Failed to")], run.log)
        self.assertEqual(sum(m.startswith("GDT file created on Windows!") for m in messages),
                         len(numbers))
        self.assertEqual(len(list(self.pdf.glob("*.pdf"))), len(numbers))
        self.assertEqual(self.gdt_entries(), [])
        self.assertEqual(messages[-1], "Normal exit (end of the session)")

    def test_file_rewritten_in_place_is_handled_once_whole(self):
        # A file the program could not read stays; the practice software then writes the
        # order into it again, in place (the same file, new content).
        self.write_env(self.work)
        self.monitor(self.work)
        target = self.gdt / "praxis.gdt"
        bad = self.sources / "bad.gdt"
        bad.write_bytes(b"kein GDT\r\n")
        status, out, err = WINE.run([WRITER, "0", windows_path(bad), windows_path(target)],
                                    cwd=self.case)
        self.assertEqual(status, 0, out + err)
        self.wait_for(self.work, "Failed to load GDT file")
        self.write_slowly(("61", target))
        self.assertTrue(wait_until(lambda: self.posted() and not target.exists()),
                        self.log(self.work))
        [run] = self.end_session([self.work])

        self.assertEqual(run.status, 0, run.log)
        self.assertEqual(self.posted(), [self.expected_order("61")], run.log)
        self.assertEqual(sum(m.startswith("Modified GDT file!") for m in run.messages()), 1,
                         run.log)

    def test_directory_on_a_network_drive_is_listed(self):
        # N: is a network drive whose directory "gdt" is turned to another place without a
        # notification, as when a server's share comes back: only a listing sees its files.
        first = self.case / "share-first"
        second = self.case / "share-second"
        first.mkdir()
        second.mkdir()
        link = NETWORK_DRIVE / self.case.name
        link.symlink_to(first)
        self.write_env(self.work, gdt_dir=f"N:\\{self.case.name}")
        self.monitor(self.work)
        turned = NETWORK_DRIVE / f"{self.case.name}.new"
        turned.symlink_to(second)
        os.rename(turned, link)
        (self.sources / "71.tmp").write_bytes(self.patient("71"))
        os.rename(self.sources / "71.tmp", second / "71.gdt")
        # Two listings five seconds apart must agree before the file counts as new.
        self.assertTrue(wait_until(lambda: self.posted() and not (second / "71.gdt").exists(),
                                   timeout=40), self.log(self.work))
        [run] = self.end_session([self.work])

        self.assertEqual(run.status, 0, run.log)
        self.assertEqual(self.posted(), [self.expected_order("71")], run.log)
        self.assertTrue(any(m.startswith("GDT file created! ") and "71.gdt" in m
                            for m in run.messages()), run.log)

    def test_a_second_start_on_the_directory_of_a_monitor_ends_at_once(self):
        self.write_env(self.work)
        self.monitor(self.work)
        before = self.log(self.work)
        (NETWORK_DRIVE / self.case.name).symlink_to(self.case)
        # Other working directories naming the directory in other letters, and through a
        # network drive; then the monitor's own working directory.
        spellings = [windows_path(self.gdt).upper(), f"N:\\{self.case.name}\\gdt", None]
        for number, spelling in enumerate(spellings):
            work = self.case / f"work-{number}" if spelling else self.work
            if spelling:
                self.write_env(work, gdt_dir=spelling)
            status, out, err = WINE.run([PROGRAM, "--monitor"], cwd=work)
            self.assertEqual(status, 0, out + err)
            self.assertIn("Korvani is running already", err, spelling)
            if spelling:
                self.assertFalse((work / "korvani.log").exists(), spelling)
        self.assertTrue(self.log(self.work).startswith(before), self.log(self.work))
        [run] = self.end_session([self.work])
        self.assertEqual(run.status, 0, run.log)

    def test_two_instances_on_one_directory_order_each_patient_once(self):
        # An autostart entry and a manual start, both watching the same directory, where its
        # lock file cannot be used (something else in its place): each file's own lock
        # keeps them apart.
        (self.gdt / DIRECTORY_LOCK).mkdir()
        before = ["51", "52", "53"]
        during = ["54", "55", "56"]
        for number in before:
            (self.sources / f"{number}.tmp").write_bytes(self.patient(number))
            os.rename(self.sources / f"{number}.tmp", self.gdt / f"{number}.gdt")
        self.set_behaviour(head_delay_ms=200)  # orders that overlap
        works = [self.case / "work-a", self.case / "work-b"]
        for work in works:
            self.write_env(work)
            self.processes.append(WINE.spawn([PROGRAM, "--monitor", "--debug"], cwd=work))
        for work in works:
            self.wait_for(work, "Checking for existing files on startup")
        self.write_slowly(*[(n, self.gdt / f"{n}.gdt") for n in during])
        self.assertTrue(wait_until(lambda: len(self.posted()) >= 6 and
                                   not self.gdt_entries(), timeout=120),
                        "\n".join(self.log(w) for w in works))
        runs = self.end_session(works)

        for run in runs:
            self.assertEqual(run.status, 0, run.log)
        numbers = sorted(order["patientNumber"] for order in self.posted())
        self.assertEqual(numbers, before + during, "\n".join(run.log for run in runs))
        self.assertEqual(len(list(self.pdf.glob("*.pdf"))), 6,
                         "\n".join(run.log for run in runs))

    def test_the_end_of_the_session_lets_the_order_in_progress_finish(self):
        self.write_env(self.work)
        self.monitor(self.work)
        self.set_behaviour(head_delay_ms=1500)
        self.write_slowly(("41", self.gdt / "ende.gdt"))
        # The lab has the order and takes its time to answer.
        self.assertTrue(wait_until(lambda: self.posted()), self.log(self.work))
        [run] = self.end_session([self.work])

        self.assertEqual(run.status, 0, run.log)
        messages = run.messages()
        # The handling in progress ended first, then the program.
        self.assertIn("end of handling", messages, f"{run.log}\n{self.labsim.requests()}")
        self.assertEqual(messages[-1], "Normal exit (end of the session)")
        pdfs = list(self.pdf.glob("*.pdf"))
        self.assertEqual(len(pdfs), 1, run.log)
        self.assertTrue(Path(f"{pdfs[0]}.args").exists(), "the label was not printed")
        self.assertFalse((self.gdt / "ende.gdt").exists())
        # The next start has nothing left to order.
        self.set_behaviour()
        again = self.run_program()
        self.assertEqual(again.status, 0, again.log)
        self.assertEqual(len(self.posted()), 1)


class OrderStateTest(WindowsProgramTest):
    """The order journal and the one instance that owns a GDT directory: one sample for one
    file however GDT_DIR names its directory, none while the journal cannot take its record,
    and never two instances at work on one directory."""

    def setUp(self):
        super().setUp()
        self.labsim = LabSim(self.case).start()
        self.addCleanup(self.labsim.stop)
        self.order = self.gdt / "order.gdt"
        self.processes = []
        self.addCleanup(self.stop_programs)

    def stop_programs(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait()

    def write_env(self, work=None, gdt_dir=None, print_command=None):
        # The recorder writes its arguments next to the PDF it was given.
        print_command = print_command or f'"{windows_path(RECORDER)}" "%s.args" "%s"'
        work = work or self.work
        work.mkdir(exist_ok=True)
        (work / ".env").write_text(
            f"GDT_DIR='{gdt_dir or windows_path(self.gdt)}'\n"
            f"PDF_DIR='{windows_path(self.pdf)}'\n"
            f"AUTH_TOKEN='{TOKEN}'\n"
            f"PRINT_COMMAND='{print_command}'\n")

    def patient(self, number):
        return gdt_samples.lines(gdt_samples.master_data_3x(
            number, f"Familie{number}", f"Vorname{number}", "19610403", "M"))

    def posted_numbers(self):
        return sorted(json.loads(r["body"])["patientNumber"] for r in self.labsim.requests()
                      if r["method"] == "POST")

    def run_in(self, work, *args, timeout=60):
        try:
            status, out, err = WINE.run([PROGRAM, *args], cwd=work, timeout=timeout)
        except subprocess.TimeoutExpired:
            self.fail(f"the program in {work.name} did not end within {timeout} s")
        return Run(subprocess.CompletedProcess(args, status, out.encode(), err.encode()), work)

    def finished(self, work, status=0):
        """What a run in `work` that was started in the background left."""
        return Run(subprocess.CompletedProcess([], status, b"", b""), work)

    def check_found_however_spelled(self, written, started):
        """The journal entry of a start whose GDT_DIR is `written` is found by one whose
        GDT_DIR is `started`: its order goes on without a second sample."""
        self.order.write_bytes(self.patient("4711"))
        self.write_env(gdt_dir=written, print_command=r"Z:\no\such\printer.exe %s")
        run = self.run_in(self.work)
        self.assertEqual(run.status, 0, run.stderr + run.log)
        self.assertTrue(self.order.exists(), run.log)
        self.assertEqual(self.labsim.samples_issued(), 1, run.log)

        self.write_env(gdt_dir=started)
        run = self.run_in(self.work)
        self.assertEqual(run.status, 0, run.stderr + run.log)
        self.assertEqual(self.posted_numbers(), ["4711"], run.log)
        self.assertEqual(self.labsim.samples_issued(), 1)
        self.assertFalse(self.order.exists(), run.log)
        self.assertEqual(len([p for p in self.pdf.glob("*.pdf")
                              if Path(f"{p}.args").exists()]), 1, run.log)

    def test_gdt_dir_in_another_letter_case(self):
        self.check_found_however_spelled(windows_path(self.gdt), windows_path(self.gdt).upper())

    def test_gdt_dir_through_another_drive_letter(self):
        # Drive G: shows the directory of all cases.
        drive = WINE.path / "dosdevices" / "g:"
        if not drive.exists():
            drive.symlink_to(ROOT)
        self.check_found_however_spelled(windows_path(self.gdt),
                                         f"G:\\{self.case.name}\\gdt")

    def test_a_journal_that_cannot_be_written_lets_no_request_out(self):
        order = self.patient("4711")
        self.order.write_bytes(order)
        (self.work / "korvani.journal").mkdir()
        self.write_env()
        run = self.run_in(self.work)
        self.assertEqual(self.labsim.requests(), [], run.stderr + run.log)
        self.assertEqual(self.order.read_bytes(), order)
        self.assertTrue(any(level == "ERROR" and "korvani.journal" in m
                            for level, m in run.records()), run.log)

    def test_a_second_start_beside_a_monitoring_instance_ends_at_once(self):
        first, second = self.case / "work-a", self.case / "work-b"
        for work in (first, second):
            self.write_env(work)
        self.processes.append(WINE.spawn([PROGRAM, "--monitor", "--debug"], cwd=first))
        self.assertTrue(wait_until(lambda: "Checking for existing files on startup" in
                                   self.finished(first).log, 60))
        run = self.run_in(second, "--monitor", "--debug", timeout=90)
        self.assertEqual(run.status, 0, run.stdout + run.stderr + run.log)
        self.assertFalse((second / "korvani.journal").exists())

        # The running instance takes the next file, once.
        (self.case / "order.tmp").write_bytes(self.patient("4711"))
        os.rename(self.case / "order.tmp", self.order)
        self.assertTrue(wait_until(lambda: not self.order.exists(), 60))
        status, out, err = WINE.end_session()
        self.assertEqual(status, 0, out + err)
        self.processes[0].wait(60)
        self.assertEqual(self.processes[0].returncode, 0)
        self.assertEqual(self.posted_numbers(), ["4711"])

    def test_a_second_start_while_a_one_shot_run_works_waits_for_it(self):
        first, second = self.case / "work-a", self.case / "work-b"
        for work in (first, second):
            self.write_env(work)
        for number in ("4711", "4712"):
            (self.gdt / f"{number}.gdt").write_bytes(self.patient(number))
        # Each order takes its time: the first run still works when the second starts.
        self.labsim.misbehave("samplenumber", head_delay_ms=2000)
        self.processes.append(WINE.spawn([PROGRAM, "--debug"], cwd=first))
        self.assertTrue(wait_until(lambda: len(self.posted_numbers()) >= 1, 60),
                        self.finished(first).log)
        run = self.run_in(second, "--debug", timeout=120)
        self.processes[0].wait(60)
        first_run = self.finished(first, self.processes[0].returncode)

        self.assertEqual(first_run.status, 0, first_run.log)
        self.assertEqual(run.status, 0, run.stderr + run.log)
        self.assertEqual(self.posted_numbers(), ["4711", "4712"], first_run.log + run.log)
        # The first run ordered both; the second found nothing left to order.
        requests = [m for m in run.messages() if m.startswith("Requesting sample number")]
        self.assertEqual(requests, [], f"{first_run.log}\n----\n{run.log}")
        self.assertEqual(self.gdt_entries(), [])


class EnvFileTest(WindowsProgramTest):
    def test_env_saved_by_notepad_with_a_byte_order_mark(self):
        (self.work / ".env").write_bytes(
            "GDT_DIR='C:\\GDT'\r\nAUTH_TOKEN='x'\r\nPRINT_COMMAND='print %s'\r\n"
            .encode("utf-8-sig"))
        run = self.run_program("--dump-config")
        self.assertEqual(run.status, 0, run.stderr + run.log)
        self.assertIn('gdt_dir: "C:\\\\GDT"', run.log)


class SampleEnvTest(WindowsProgramTest):
    def test_the_shipped_sample_env_gives_its_documented_settings(self):
        if not SAMPLE_ENV:
            self.skipTest("SAMPLE_ENV is not set")
        shutil.copyfile(SAMPLE_ENV, self.work / ".env")
        run = self.run_program("--dump-config")
        self.assertEqual(run.status, 0, run.stderr + run.log)
        self.assertEqual(run.records(), [(
            "INFO",
            'EffectiveConfiguration { monitor: false, debug: false, gdt_dir: "C:\\\\GDT", '
            'pdf_dir: "C:\\\\GDT\\\\labels", auth_token: "<hidden>", delay: None, '
            'print_command: "\\"C:\\\\Program Files\\\\Label Printer\\\\print-pdf.exe\\" '
            '\\"%s\\"", pdf_keep_seconds: 86400, dump_config: true }')])


if __name__ == "__main__":
    unittest.main()
