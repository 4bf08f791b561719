"""The MSI as a practice's IT person meets it, under Wine: cpack builds it, msiinfo reads its
tables, msiexec installs it per user into a copy of the Wine prefix, the installed program runs
from the working directory its shortcuts name, and msiexec removes it again while the
practice's files stay. Then the program's start-up errors as a user sees them."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e_windows"))
from harness import Desktop, Run  # noqa: E402
from test_windows_program import WinePrefix, windows_path  # noqa: E402

CPACK_CONFIG = os.environ.get("CPACK_CONFIG", "")
VERSION = os.environ.get("PACKAGE_VERSION", "")
LAB_BASE_URL = os.environ.get("LAB_BASE_URL", "")
PROBE = os.environ.get("PROBE_EXE", "")
PROGRAM = os.environ.get("PROGRAM_EXE", "")
UPGRADE_CODE = "{F21D1F05-F267-4D53-AA77-D592EB5306D6}"

ROOT = None
MSI = None
WINE = None


def setUpModule():
    global ROOT, MSI, WINE
    if not (CPACK_CONFIG and PROBE and PROGRAM):
        raise unittest.SkipTest("CPACK_CONFIG, PROBE_EXE or PROGRAM_EXE is not set")
    for tool in ("wine", "wineserver", "msiinfo", "wixl", "Xvfb", "dbus-daemon"):
        if shutil.which(tool) is None:
            raise unittest.SkipTest(f"{tool} is missing")
    ROOT = Path(tempfile.mkdtemp(prefix="viduvorori-msi-"))
    unittest.addModuleCleanup(shutil.rmtree, ROOT, ignore_errors=True)
    built = subprocess.run(["cpack", "-G", "External", "--config", CPACK_CONFIG,
                            "-B", ROOT / "out"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    msis = list((ROOT / "out").glob("*.msi"))
    if built.returncode != 0 or len(msis) != 1:
        raise RuntimeError(f"cpack failed ({built.returncode}, {msis}):\n{built.stdout}")
    MSI = msis[0]
    # Message boxes need a display.
    desktop = Desktop().start()
    unittest.addModuleCleanup(desktop.stop)
    WINE = WinePrefix(ROOT, desktop.env)
    unittest.addModuleCleanup(WINE.stop)
    subprocess.run(["wineserver", "-p"], env=WINE.env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)


def msi_table(name):
    """The rows of one table of the MSI, each a list of its columns."""
    exported = subprocess.run(["msiinfo", "export", MSI, name], stdout=subprocess.PIPE,
                              check=True, text=True).stdout
    return [row.split("\t") for row in exported.splitlines()[3:]]


def probe(*args, cwd=None):
    """The probe's NAME=value lines as a dictionary."""
    status, out, err = WINE.run([PROBE, *args], cwd=cwd or ROOT)
    if status != 0:
        raise AssertionError(f"program_probe {args} ended with {status}: {out}{err}")
    values = {}
    for line in out.splitlines():
        name, _, value = line.partition("=")
        values[name] = value.replace("\\n", "\n").replace("\\\\", "\\")
    return values


def host_path(windows):
    """The host path of a path on the prefix's drive C:, whose names Windows compares without
    regard to case (Wine's folder for the Startup shortcuts is "StartUp")."""
    drive, _, rest = windows.partition(":\\")
    assert drive.upper() == "C", windows
    path = WINE.path / "drive_c"
    for name in filter(None, rest.split("\\")):
        matches = [p for p in path.iterdir() if p.name.lower() == name.lower()] \
            if path.is_dir() else []
        path = matches[0] if matches else path / name
    return path


def folder(variable):
    status, out, _ = WINE.run(["cmd", "/c", f"echo %{variable}%"], cwd=ROOT)
    assert status == 0, out
    return out.strip()


class MsiTablesTest(unittest.TestCase):
    def test_the_tables_install_per_user_without_elevation_and_carry_the_version(self):
        tables = subprocess.run(["msiinfo", "tables", MSI], stdout=subprocess.PIPE,
                                check=True, text=True).stdout.split()
        for table in ("File", "Component", "Directory", "Shortcut", "Upgrade", "CreateFolder",
                      "RemoveFile", "Property"):
            self.assertIn(table, tables)
        properties = {row[0]: row[1] for row in msi_table("Property")}
        self.assertEqual(properties["ProductVersion"], VERSION)
        self.assertEqual(properties["UpgradeCode"], UPGRADE_CODE)
        self.assertEqual(properties["ARPCOMMENTS"], f"Lab service: {LAB_BASE_URL}")
        self.assertNotIn("ALLUSERS", properties)  # per user
        summary = subprocess.run(["msiinfo", "suminfo", MSI], stdout=subprocess.PIPE,
                                 check=True, text=True).stdout
        source = int(next(l for l in summary.splitlines() if l.startswith("Source:"))
                     .split()[1])
        self.assertTrue(source & 8, f"the package asks for elevation:\n{summary}")
        # A newer version replaces this one; an older one does not.
        upgrades = msi_table("Upgrade")
        self.assertIn([UPGRADE_CODE, "", VERSION, "", "1", "", "WIX_UPGRADE_DETECTED"],
                      upgrades)

        directories = {row[0]: (row[1], row[2]) for row in msi_table("Directory")}
        self.assertEqual(directories["INSTALLDIR"], ("UserProgramsDir", "viduvorori"))
        self.assertEqual(directories["UserProgramsDir"], ("LocalAppDataFolder", "Programs"))
        self.assertEqual(directories["WORKDIR"], ("LocalAppDataFolder", "viduvorori"))
        # Only the program's own files: never .env, the log or PDFs.
        files = sorted(row[2] for row in msi_table("File"))
        self.assertEqual(files, ["README-windows.txt", "sample.env", "viduvorori.exe"])
        shortcuts = sorted((row[1], row[2].split("|")[-1], row[4], row[5], row[11])
                           for row in msi_table("Shortcut"))
        program = "[INSTALLDIR]viduvorori.exe"
        self.assertEqual(shortcuts, [
            ("ProgramMenuFolder", "viduvorori", program, "--monitor", "WORKDIR"),
            ("ProgramMenuFolder", "viduvorori prüfen", program, "--check", "WORKDIR"),
            ("StartupFolder", "viduvorori", program, "--monitor", "WORKDIR")])


class InstalledProgramTest(unittest.TestCase):
    def test_install_run_and_uninstall_keep_the_practice_files(self):
        status, out, err = WINE.run(["msiexec", "/i", windows_path(MSI), "/qn"], cwd=ROOT,
                                    timeout=180)
        self.assertEqual(status, 0, out + err)

        local = folder("LOCALAPPDATA")
        programs = folder("APPDATA") + "\\Microsoft\\Windows\\Start Menu\\Programs"
        exe = f"{local}\\Programs\\viduvorori\\viduvorori.exe"
        work = f"{local}\\viduvorori"
        self.assertTrue(host_path(exe).is_file())
        symbols = subprocess.run(["x86_64-w64-mingw32-nm", host_path(exe)], text=True,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout
        self.assertIn("no symbols", symbols, "the installed program is not stripped")
        self.assertTrue(host_path(f"{local}\\Programs\\viduvorori\\README-windows.txt").is_file())
        self.assertTrue(host_path(f"{work}\\sample.env").is_file())
        for link in (f"{programs}\\viduvorori.lnk", f"{programs}\\Startup\\viduvorori.lnk"):
            with self.subTest(link=link):
                self.assertTrue(host_path(link).is_file())
                values = probe("shortcut", link)
                self.assertEqual(values["target"].lower(), exe.lower())
                self.assertEqual(values["arguments"], "--monitor")
                self.assertEqual(values["directory"].rstrip("\\").lower(), work.lower())
        check_link = f"{programs}\\viduvorori prüfen.lnk"
        self.assertTrue(host_path(check_link).is_file())
        values = probe("shortcut", check_link)
        self.assertEqual(values["target"].lower(), exe.lower())
        self.assertEqual(values["arguments"], "--check")
        self.assertEqual(values["directory"].rstrip("\\").lower(), work.lower())

        # What Explorer shows of the installed program.
        version = probe("version", exe)
        major, minor, patch = VERSION.split(".")
        self.assertEqual(version["FILEVERSION"], f"{major}.{minor}.{patch}.0")
        self.assertEqual(version["PRODUCTVERSION"], f"{major}.{minor}.{patch}.0")
        self.assertEqual(version["FileVersion"], VERSION)
        self.assertEqual(version["ProductVersion"], VERSION)
        self.assertEqual(version["ProductName"], "viduvorori")
        self.assertEqual(version["OriginalFilename"], "viduvorori.exe")
        self.assertEqual(version["Comments"], f"Lab service: {LAB_BASE_URL}")

        # The practice's files: its settings from the sample, a log, a label.
        work_dir = host_path(work)
        shutil.copyfile(work_dir / "sample.env", work_dir / ".env")
        status, out, err = WINE.run([exe, "--dump-config"], cwd=work_dir)
        run = Run(subprocess.CompletedProcess([], status, out.encode(), err.encode()), work_dir)
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(len(run.records()), 1, run.log)
        self.assertTrue(run.messages()[0].startswith("EffectiveConfiguration { "), run.log)
        (work_dir / "pdf").mkdir()
        (work_dir / "pdf" / "label.pdf").write_bytes(b"%PDF-1.4\n")

        status, out, err = WINE.run(["msiexec", "/x", windows_path(MSI), "/qn"], cwd=ROOT,
                                    timeout=180)
        self.assertEqual(status, 0, out + err)
        self.assertFalse(host_path(exe).exists())
        self.assertFalse(host_path(f"{programs}\\viduvorori.lnk").exists())
        self.assertFalse(host_path(f"{programs}\\Startup\\viduvorori.lnk").exists())
        self.assertFalse((work_dir / "sample.env").exists())
        for kept in (".env", "korvani.log", "pdf/label.pdf"):
            self.assertTrue((work_dir / kept).is_file(), f"{kept} is gone")


class StartupErrorTest(unittest.TestCase):
    """A failed start shows its reason where the user can see it."""

    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="work-", dir=ROOT))

    def start(self, mode, *args):
        return probe("start", mode, windows_path(self.work), PROGRAM, *args)

    def test_without_standard_error_a_failed_start_shows_a_message_box(self):
        cases = [
            # .env content (None: none), arguments, status, start of the box's text
            (None, [], "1", "Error: "),
            ("AUTH_TOKEN=x\nPRINT_COMMAND=x\n", [], "101", "GDT_DIR variable: "),
            ("GDT_DIR=x\n", ["--no-such-option"], "2", ""),
            ("GDT_DIR=x\nAUTH_TOKEN=x\nPRINT_COMMAND=x\nPDF_KEEP_SECONDS=-1\n", [], "101",
             "numberic PDF_KEEP_SECONDS: "),
            ("GDT_DIR=x\nAUTH_TOKEN=x\nPRINT_COMMAND=x\n", ["--dump-config"], "0", None),
            ("", ["--help"], "0", None),
        ]
        for index, (env_text, args, status, box) in enumerate(cases):
            with self.subTest(index=index, args=args):
                env_file = self.work / ".env"
                env_file.unlink(missing_ok=True)
                if env_text is not None:
                    env_file.write_text(env_text)
                result = self.start("windowless", *args)
                self.assertEqual(result["status"], status, result)
                if box is None:
                    self.assertEqual(result["box"], "", result)
                else:
                    self.assertTrue(result["box"].startswith(box), result)
                    self.assertNotEqual(result["box"], "", result)

    def test_with_standard_error_redirected_no_message_box_is_shown(self):
        result = self.start("redirected")
        self.assertEqual(result["status"], "1", result)
        self.assertEqual(result["box"], "", result)
        self.assertTrue(result["stderr"].startswith("Error: "), result)

    def test_started_from_a_console_help_and_errors_show_in_it(self):
        (self.work / ".env").write_text("")
        result = self.start("console", "--help")
        self.assertEqual((result["status"], result["box"]), ("0", ""), result)
        self.assertIn("--dump-config", result["console"])
        (self.work / ".env").unlink()
        result = self.start("console")
        self.assertEqual((result["status"], result["box"]), ("1", ""), result)
        self.assertIn("Error: ", result["console"])


if __name__ == "__main__":
    unittest.main()
