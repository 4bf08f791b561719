"""The Debian package as a practice's IT person meets it: cpack builds it from the build tree,
dpkg-deb lists it, lintian and desktop-file-validate check it, and dpkg-deb unpacks it into a
temporary root, where its program and its session script run with a temporary config home.
Nothing is installed into the machine."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
from harness import Desktop, Run, Tray  # noqa: E402

CPACK_CONFIG = os.environ.get("CPACK_CONFIG", "")
VERSION = os.environ.get("PACKAGE_VERSION", "")
LAB_BASE_URL = os.environ.get("LAB_BASE_URL", "")
LAB_CA_BUNDLE = os.environ.get("LAB_CA_BUNDLE", "")
BUILD_DIR = os.environ.get("BUILD_DIR", "")
SOURCE_DIR = os.environ.get("SOURCE_DIR", "")

SESSION = "/usr/libexec/viduvorori/viduvorori-session"
MULTIARCH = subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], capture_output=True,
                           text=True, check=True).stdout.strip()
TRAY_MODULE = f"/usr/lib/{MULTIARCH}/viduvorori/viduvorori-tray.so"
HTTP_MODULE = f"/usr/lib/{MULTIARCH}/viduvorori/viduvorori-http.so"
ICON_SIZES = (16, 24, 32, 48, 64, 72, 96, 128, 256)
SETTINGS = ("GDT_DIR", "PDF_DIR", "AUTH_TOKEN", "DELAY", "PRINT_COMMAND", "PDF_KEEP_SECONDS")

ROOT = None      # the test's temporary directory
DEB = None       # the package
UNPACKED = None  # the package unpacked with dpkg-deb -x


def setUpModule():
    global ROOT, DEB, UNPACKED
    if not CPACK_CONFIG:
        raise unittest.SkipTest("CPACK_CONFIG is not set")
    ROOT = Path(tempfile.mkdtemp(prefix="viduvorori-package-"))
    unittest.addModuleCleanup(shutil.rmtree, ROOT, ignore_errors=True)
    built = subprocess.run(["cpack", "-G", "DEB", "--config", CPACK_CONFIG, "-B", ROOT / "out"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if built.returncode != 0:
        raise RuntimeError(f"cpack failed:\n{built.stdout}")
    debs = list((ROOT / "out").glob("*.deb"))
    if len(debs) != 1:
        raise RuntimeError(f"cpack made {debs}:\n{built.stdout}")
    DEB = debs[0]
    UNPACKED = ROOT / "root"
    subprocess.run(["dpkg-deb", "-x", DEB, UNPACKED], check=True)


def output(*command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          **kwargs)


def session_env(config_home=None, home=None, extra=None):
    """The environment of a desktop session, without any of the program's settings."""
    env = {k: v for k, v in os.environ.items()
           if k not in SETTINGS + ("XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY",
                                   "DBUS_SESSION_BUS_ADDRESS")}
    env["HOME"] = str(home or ROOT / "no-home")
    if config_home is not None:
        env["XDG_CONFIG_HOME"] = str(config_home)
    env.update(extra or {})
    return env


class PackageContentTest(unittest.TestCase):
    def test_the_listing_holds_exactly_the_expected_paths_owned_by_root(self):
        listing = output("dpkg-deb", "-c", DEB)
        self.assertEqual(listing.returncode, 0, listing.stdout)
        entries = {}
        for line in listing.stdout.splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            entries[path] = (mode, owner)
        files = {p for p, (mode, _) in entries.items() if not mode.startswith("d")}
        expected = {
            "./etc/xdg/autostart/viduvorori.desktop",
            "./usr/bin/viduvorori",
            f".{SESSION}",
            "./usr/share/applications/viduvorori.desktop",
            "./usr/share/doc/viduvorori/changelog.gz",
            "./usr/share/doc/viduvorori/copyright",
            "./usr/share/doc/viduvorori/examples/sample.env",
            "./usr/share/man/man1/viduvorori.1.gz",
            f".{TRAY_MODULE}",
            f".{HTTP_MODULE}",
        } | {f"./usr/share/icons/hicolor/{s}x{s}/apps/viduvorori.png" for s in ICON_SIZES}
        if LAB_CA_BUNDLE:
            expected.add("./usr/share/viduvorori/lab-ca.pem")
        self.assertEqual(files, expected, listing.stdout)
        for path, (mode, owner) in entries.items():
            with self.subTest(path=path):
                self.assertEqual(owner, "root/root")
                if mode.startswith("d"):
                    self.assertEqual(mode, "drwxr-xr-x")
                elif path in ("./usr/bin/viduvorori", f".{SESSION}"):
                    self.assertEqual(mode, "-rwxr-xr-x")
                else:
                    self.assertEqual(mode, "-rw-r--r--")

    def test_the_control_data_names_version_libraries_recommendation_and_lab(self):
        fields = {}
        for name in ("Package", "Version", "Architecture", "Depends", "Recommends",
                     "Description"):
            fields[name] = output("dpkg-deb", "-f", DEB, name).stdout.strip()
        self.assertEqual(fields["Package"], "viduvorori")
        self.assertEqual(fields["Version"], VERSION)
        self.assertEqual(fields["Architecture"], "amd64")
        # Computed by dpkg-shlibdeps from the program's libraries.
        depends = {d.split()[0] for d in fields["Depends"].split(", ")}
        for library in ("libc6", "libstdc++6", "libcurl4", "libfmt9", "libgtk-3-0",
                        "libayatana-appindicator3-1"):
            self.assertIn(library, depends, fields["Depends"])
        self.assertEqual(fields["Recommends"], "gnome-shell-extension-appindicator")
        self.assertIn(f"Lab service of this build: {LAB_BASE_URL}", fields["Description"])
        self.assertIn("This is a test package", fields["Description"])

    def test_lintian_finds_no_error_and_no_warning(self):
        lintian = output("lintian", "--fail-on", "error,warning", DEB)
        problems = [l for l in lintian.stdout.splitlines() if re.match(r"^[EW]: ", l)]
        self.assertEqual(problems, [], lintian.stdout)
        self.assertEqual(lintian.returncode, 0, lintian.stdout)

    def test_both_desktop_entries_are_valid_and_run_the_session_script(self):
        for entry in ("etc/xdg/autostart/viduvorori.desktop",
                      "usr/share/applications/viduvorori.desktop"):
            with self.subTest(entry=entry):
                validated = output("desktop-file-validate", UNPACKED / entry)
                self.assertEqual(validated.returncode, 0, validated.stdout)
                self.assertNotRegex(validated.stdout, r"(?i)error|warning")
                lines = (UNPACKED / entry).read_text().splitlines()
                self.assertIn(f"Exec={SESSION}", lines)
                self.assertIn("Icon=viduvorori", lines)
        self.assertTrue(os.access(UNPACKED / SESSION.lstrip("/"), os.X_OK))

    def test_the_program_and_its_modules_are_stripped_hardened_and_name_no_build_path(self):
        modules = {TRAY_MODULE: "libgtk-3", HTTP_MODULE: "libcurl"}
        for program in [UNPACKED / "usr/bin/viduvorori"] + [UNPACKED / m.lstrip("/")
                                                            for m in modules]:
            with self.subTest(program=program.name):
                self.check_stripped_and_hardened(program)
        # The program itself does not bring the desktop's or the TLS stack's libraries: each
        # of its modules brings its own.
        needed = output("readelf", "-d", "-W", UNPACKED / "usr/bin/viduvorori").stdout
        for module, library in modules.items():
            self.assertNotIn(library, needed)
            self.assertIn(library, output("readelf", "-d", "-W",
                                          UNPACKED / module.lstrip("/")).stdout)

    def check_stripped_and_hardened(self, program):
        sections = output("readelf", "-S", "-W", program).stdout
        self.assertNotIn(".symtab", sections, "not stripped")
        self.assertNotIn(".debug_", sections)
        header = output("readelf", "-h", "-l", "-d", "-W", program).stdout
        self.assertRegex(header, r"Type:\s+DYN", "not position-independent")
        self.assertIn("GNU_RELRO", header)
        self.assertRegex(header, r"FLAGS.*BIND_NOW|FLAGS_1.*NOW", "no immediate binding")
        symbols = output("readelf", "--dyn-syms", "-W", program).stdout
        self.assertIn("__stack_chk_fail", symbols)
        data = program.read_bytes()
        for path in (BUILD_DIR, SOURCE_DIR):
            self.assertFalse(path.encode() in data, f"{program.name} names {path}")
        if program.name != "viduvorori":
            return
        self.assertRegex(symbols, r"__\w+_chk@", "no fortified functions")
        if LAB_CA_BUNDLE:
            self.assertTrue(b"/usr/share/viduvorori/lab-ca.pem\0" in data,
                            "the program does not name the installed CA bundle")
            self.assertEqual((UNPACKED / "usr/share/viduvorori/lab-ca.pem").read_bytes(),
                             Path(LAB_CA_BUNDLE).read_bytes())

    def test_the_manual_page_documents_every_option_of_the_help(self):
        program_dir = ROOT / "help"
        program_dir.mkdir(exist_ok=True)
        (program_dir / ".env").write_text("")
        helped = output(UNPACKED / "usr/bin/viduvorori", "--help", cwd=program_dir,
                        env=session_env())
        self.assertEqual(helped.returncode, 0, helped.stdout)
        options = re.findall(r"^\s+(-[-\w,]+)", helped.stdout, re.MULTILINE)
        self.assertEqual(len(options), 11, helped.stdout)
        page = output("man", "-l", "-Tutf8", UNPACKED / "usr/share/man/man1/viduvorori.1.gz",
                      env=dict(os.environ, MANWIDTH="100")).stdout
        page = re.sub(r".\x08", "", page)  # no overstriking
        for option in options:
            self.assertIn(option, page)
        for section in ("SETTINGS", "CHECKING A SET-UP", "FILES", "EXIT STATUS", "EXAMPLES",
                        "OPERATIONS"):
            self.assertRegex(page, rf"(?m)^{section}$")

    def test_without_the_test_package_flag_the_placeholder_address_is_refused(self):
        if LAB_BASE_URL != "https://lab-service.invalid/v1":
            self.skipTest("the build names a lab")
        config = Path(CPACK_CONFIG).read_text()
        flag = 'set(CPACK_VIDUVORORI_TEST_PACKAGE "ON")'
        self.assertIn(flag, config)
        practice_config = ROOT / "CPackConfig-practice.cmake"
        practice_config.write_text(config.replace(flag, 'set(CPACK_VIDUVORORI_TEST_PACKAGE "OFF")'))
        built = output("cpack", "-G", "DEB", "--config", practice_config, "-B", ROOT / "refused")
        self.assertNotEqual(built.returncode, 0, built.stdout)
        self.assertIn("placeholder lab service address", " ".join(built.stdout.split()))
        self.assertEqual(list((ROOT / "refused").glob("*.deb")), [])


class UnpackedProgramTest(unittest.TestCase):
    def setUp(self):
        self.case = Path(tempfile.mkdtemp(prefix="case-", dir=ROOT))
        self.config_dir = self.case / "config" / "viduvorori"
        self.config_dir.mkdir(parents=True)

    def test_the_sample_env_as_dot_env_gives_its_documented_settings(self):
        shutil.copyfile(UNPACKED / "usr/share/doc/viduvorori/examples/sample.env",
                        self.config_dir / ".env")
        completed = subprocess.run(
            [UNPACKED / "usr/bin/viduvorori", "--dump-config"], cwd=self.config_dir,
            env=session_env(self.case / "config"), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        run = Run(completed, self.config_dir)
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.records(), [(
            "INFO",
            'EffectiveConfiguration { monitor: false, debug: false, '
            'gdt_dir: "/srv/praxis/gdt", pdf_dir: "./pdf", auth_token: "<hidden>", '
            'delay: None, print_command: "lp -d labels \\"%s\\"", pdf_keep_seconds: 86400, '
            'dump_config: true }')])

    def test_the_session_script_without_a_dot_env_ends_quietly_and_starts_nothing(self):
        home = self.case / "home"
        home.mkdir()
        cases = [
            ("XDG_CONFIG_HOME", session_env(self.case / "config", home)),
            ("XDG_CONFIG_HOME empty", session_env("", home)),
            ("HOME only", session_env(None, home)),
        ]
        for name, env in cases:
            with self.subTest(name):
                (home / ".config" / "viduvorori").mkdir(parents=True, exist_ok=True)
                ran = subprocess.run([UNPACKED / SESSION.lstrip("/")], cwd=self.case, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(ran.returncode, 0)
                self.assertEqual(ran.stdout + ran.stderr, b"")
                for directory in (self.config_dir, home / ".config" / "viduvorori", self.case):
                    self.assertFalse((directory / "korvani.log").exists(), directory)

    def test_the_session_script_runs_the_program_monitoring_in_the_config_dir_once(self):
        desktop = Desktop().start()
        self.addCleanup(desktop.stop)
        gdt = self.case / "gdt"
        gdt.mkdir()
        (self.config_dir / ".env").write_text(
            f"GDT_DIR='{gdt}'\nAUTH_TOKEN=token\nPRINT_COMMAND='true %s'\n")
        env = session_env(self.case / "config", extra=desktop.env)
        script = UNPACKED / SESSION.lstrip("/")
        with open(self.case / "first.err", "wb") as err:
            first = subprocess.Popen([script], cwd=self.case, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(lambda: first.poll() is None and (first.kill(), first.wait()))
        tray = Tray(desktop)
        self.assertIsNotNone(tray.icon(timeout=30), (self.case / "first.err").read_text())

        # A second start while the first runs (the menu entry after the autostart) ends at
        # once, starting nothing.
        second = subprocess.run([script], cwd=self.case, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((second.returncode, second.stdout + second.stderr), (0, b""))
        self.assertIsNone(first.poll())

        # Only a monitoring run takes the tray's quit command.
        tray.choose_quit()
        self.assertEqual(first.wait(60), 0, (self.case / "first.err").read_text())
        run = Run(subprocess.CompletedProcess([], 0, b"", b""), self.config_dir)
        self.assertTrue(run.log_is_file, "no korvani.log in the config directory")
        self.assertIn(("INFO", "Normal exit (tray)"), run.records())


if __name__ == "__main__":
    unittest.main()
