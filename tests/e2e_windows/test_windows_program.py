"""viduvorori.exe under Wine, run as a user would: in a temporary working directory with its
own .env naming Windows paths, on a private X display with a tray host, against the host's
lab-service simulator. The program's output files are looked at from the host side."""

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
from harness import TOKEN, Desktop, LabSim, Run  # noqa: E402

PROGRAM = os.environ.get("VIDUVORORI_EXE", "")
TRUST_CA = os.environ.get("TRUST_CA_EXE", "")
RECORDER = os.environ.get("ARG_RECORDER_EXE", "")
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

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


ROOT = None
WINE = None


def setUpModule():
    """One private desktop and one Wine prefix for all cases."""
    global ROOT, WINE
    if not (PROGRAM and TRUST_CA and RECORDER and PKI_DIR):
        raise unittest.SkipTest("VIDUVORORI_EXE, TRUST_CA_EXE, ARG_RECORDER_EXE or "
                                "TEST_PKI_DIR is not set")
    for tool in ("wine", "wineserver", "Xvfb", "trayer", "dbus-daemon"):
        if shutil.which(tool) is None:
            raise unittest.SkipTest(f"{tool} is missing")
    ROOT = Path(tempfile.mkdtemp(prefix="viduvorori-e2e-windows-"))
    unittest.addModuleCleanup(shutil.rmtree, ROOT, ignore_errors=True)
    desktop = Desktop().start()
    unittest.addModuleCleanup(desktop.stop)
    WINE = WinePrefix(ROOT, desktop.env)
    unittest.addModuleCleanup(WINE.stop)
    WINE.start()


class WindowsProgramTest(unittest.TestCase):
    def setUp(self):
        self.case = Path(tempfile.mkdtemp(prefix="case-", dir=ROOT))
        self.work = self.case / "work"
        self.gdt = self.case / "gdt"
        self.pdf = self.case / "pdf"
        self.work.mkdir()
        self.gdt.mkdir()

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


    def test_a_batch_script_prints_a_label_stored_under_a_path_cmd_would_misread(self):
        (self.gdt / "meier.gdt").write_bytes(gdt_samples.lines(gdt_samples.master_data_3x(
            "4712", "Meier", "Anna", "19800101", "W")))
        # No blank that would make any quoting put it in quotes. ("%" too on Windows; Wine's
        # cmd expands a script's arguments once more.)
        self.pdf = self.case / "Labels&Co(Praxis)"
        # Found in the working directory, as a practice's script next to the program would
        # be; it hands its first argument to the recorder as cmd gave it to the script.
        (self.work / "print-label.bat").write_bytes(
            f'@"{windows_path(RECORDER)}" "%~1.args" %1\r\n'.encode())
        (self.work / ".env").write_text(
            f"GDT_DIR='{windows_path(self.gdt)}'\n"
            f"PDF_DIR='{windows_path(self.pdf)}'\n"
            f"AUTH_TOKEN='{TOKEN}'\n"
            "PRINT_COMMAND='print-label.bat \"%s\"'\n")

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
