"""Runs the built program as a user would: in a temporary working directory with its own
.env, on a private X display with a tray host, against the lab-service simulator."""

import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

PROGRAM = os.environ.get("VIDUVORORI_BIN", "")
LABSIM = os.environ.get("LABSIM_BIN", "")
PKI_DIR = os.environ.get("TEST_PKI_DIR", "")
LAB_PORT = int(os.environ.get("LAB_PORT", "0") or 0)
RECORDER = os.environ.get("ARG_RECORDER_BIN", "")
NOTIFICATION_RECORDER = os.environ.get("NOTIFICATION_RECORDER_BIN", "")
TOKEN = "e2e-secret-token-4711"
# The program's lock file in GDT_DIR: it stays there, and is no order.
DIRECTORY_LOCK = ".korvani.lock"
SESSION_BUS_CONFIG = Path(__file__).resolve().parent / "session-bus.conf"
# Where screenshots of the tray go when a person wants to look at them (unset in CI: none are
# taken).
SCREENS = os.environ.get("VIDUVORORI_SCREENS", "")

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "demo"))
import gdt_samples  # noqa: E402


def one_patient_gdt(number):
    """A GDT file (version 3) for the patient numbered `number`, with umlauts in the names."""
    return gdt_samples.lines(gdt_samples.master_data_3x(number, "Müller-Weiß", "Jürgen",
                                                        "19610403", "M"))


def _read_fd_line(fd, timeout):
    deadline = time.monotonic() + timeout
    data = b""
    os.set_blocking(fd, False)
    while time.monotonic() < deadline:
        try:
            chunk = os.read(fd, 4096)
        except BlockingIOError:
            time.sleep(0.02)
            continue
        if not chunk:
            break
        data += chunk
        if b"\n" in data:
            break
    return data.decode().strip()


class Desktop:
    """A private session bus, an Xvfb display and the trayer tray host."""

    def __init__(self):
        self.processes = []
        self.env = {}
        self.xvfb = None

    def start(self):
        read_fd, write_fd = os.pipe()
        bus = subprocess.Popen(
            ["dbus-daemon", f"--config-file={SESSION_BUS_CONFIG}", "--nofork",
             f"--print-address={write_fd}"],
            pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        self.processes.append(bus)
        address = _read_fd_line(read_fd, 10)
        os.close(read_fd)
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-noreset", "-nolisten", "tcp",
             "-screen", "0", "640x480x24"],
            pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        self.processes.append(xvfb)
        self.xvfb = xvfb
        display = _read_fd_line(read_fd, 20)
        os.close(read_fd)
        if not display:
            raise RuntimeError("Xvfb did not start")
        self.env = {"DISPLAY": f":{display}", "DBUS_SESSION_BUS_ADDRESS": address,
                    "NO_AT_BRIDGE": "1"}
        env = dict(os.environ, **self.env)
        for _ in range(100):
            if subprocess.run(["xdpyinfo"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.05)
        trayer = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "left", "--widthtype", "request",
             "--height", "32", "--SetDockType", "false", "--SetPartialStrut", "false"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(trayer)
        time.sleep(0.3)
        return self

    def stop_display(self):
        """Ends the X server alone, as when a session's display goes away under its clients."""
        self.xvfb.terminate()
        self.xvfb.wait(10)

    def stop(self):
        for process in reversed(self.processes):
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.processes = []


class LabSim:
    """The lab-service simulator on the port the test build of the program talks to."""

    def __init__(self, workdir, extra_args=()):
        self.workdir = Path(workdir)
        self.record = self.workdir / "labsim-requests.jsonl"
        self.ready = self.workdir / "labsim-ready"
        self.extra_args = list(extra_args)
        self.process = None

    def start(self):
        self.process = subprocess.Popen(
            [LABSIM, "--port", str(LAB_PORT), "--cert", f"{PKI_DIR}/server.pem",
             "--key", f"{PKI_DIR}/server.key", "--token", TOKEN, "--record", str(self.record),
             "--ready-file", str(self.ready)] + self.extra_args,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _wait_ready(self.process, self.ready, "labsim")
        return self

    def requests(self):
        return _json_lines(self.record)

    def posted(self):
        """The bodies of the sample-number requests, decoded, in the order they arrived."""
        return [json.loads(r["body"]) for r in self.requests() if r["method"] == "POST"]

    def _control(self, method, name, body=None):
        context = ssl.create_default_context(cafile=f"{PKI_DIR}/ca.pem")
        # No proxy of the machine may take the loopback request.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                             urllib.request.HTTPSHandler(context=context))
        request = urllib.request.Request(
            f"https://localhost:{LAB_PORT}/_control/{name}", method=method,
            data=None if body is None else json.dumps(body).encode(),
            headers={"content-type": "application/json"})
        with opener.open(request, timeout=10) as reply:
            return json.loads(reply.read() or b"null")

    def misbehave(self, applies_to="all", times=0, **behaviour):
        """Answers the requests of `applies_to` ("all", "samplenumber" or "pdf") as `behaviour`
        says (status, body, head_delay_ms, body_delay_ms, cut_body, ...): the next `times` of
        them, or with 0 all of them until behave()."""
        self._control("PUT", "behaviour", dict(behaviour, applies_to=applies_to, times=times))

    def behave(self):
        """The normal service again."""
        self._control("DELETE", "behaviour")

    def samples_issued(self):
        """Sample-number requests answered with a new sample."""
        return self._control("GET", "counters")["samples_issued"]

    def pdf_requests(self):
        """PDF downloads asked for, whatever the answer was."""
        return self._control("GET", "counters")["pdf_requests"]

    def stop(self):
        _stop_helper(self.process)
        self.process = None


def _wait_ready(process, ready, name):
    """Waits until the helper `process` wrote its ready file; raises when it ended first."""
    deadline = time.monotonic() + 10
    while not ready.exists():
        if process.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(f"{name} did not start: " +
                               process.stderr.read().decode(errors="replace"))
        time.sleep(0.02)


def _json_lines(path):
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line]


def _stop_helper(process):
    """Ends a helper started with its standard error on a pipe (SIGTERM, then SIGKILL)."""
    if process:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        process.stderr.close()


class NotificationService:
    """The desktop's notification service on a desktop's session bus, as a recorder of every
    notification it is asked to show."""

    def __init__(self, desktop, workdir, refuse=False):
        self.env = dict(os.environ, **desktop.env)
        self.record = Path(workdir) / "notifications.jsonl"
        self.ready = Path(workdir) / "notifications-ready"
        self.refuse = refuse
        self.process = None

    def start(self):
        self.ready.unlink(missing_ok=True)
        self.process = subprocess.Popen(
            [NOTIFICATION_RECORDER, "--record", str(self.record), "--ready-file", str(self.ready)]
            + (["--refuse"] if self.refuse else []),
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        _wait_ready(self.process, self.ready, "the notification service")
        return self

    def notifications(self):
        """Every Notify call, in order: summary, body, urgency (1 normal, 2 critical), ..."""
        return _json_lines(self.record)

    def stop(self):
        _stop_helper(self.process)
        self.process = None


class Run:
    def __init__(self, completed, workdir):
        self.status = completed.returncode
        self.stdout = completed.stdout.decode(errors="replace")
        self.stderr = completed.stderr.decode(errors="replace")
        log = Path(workdir) / "korvani.log"
        self.log_exists = log.exists()
        self.log_is_file = log.is_file()
        self.log = log.read_bytes().decode(errors="replace") if self.log_is_file else ""

    def records(self):
        """(level, message) of every log line; continuation lines join their record."""
        return log_records(self.log)

    def messages(self):
        return [m for _, m in self.records()]


def log_records(log):
    records = []
    for line in log.split("\n"):
        if line.startswith("[") and ") " in line:
            rest = line.split(") ", 1)[1]
            level, message = rest[:6].strip(), rest[7:]
            records.append([level, message])
        elif records and line:
            records[-1][1] += "\n" + line
    return [tuple(r) for r in records]


class Background:
    """The program running on its own, as a session starts it; its output goes to files, so
    that a chatty program never blocks on a full pipe."""

    def __init__(self, args, cwd, env):
        self.cwd = Path(cwd)
        self.stdout = tempfile.TemporaryFile()
        self.stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen([PROGRAM, *args], cwd=cwd, env=env, stdout=self.stdout,
                                        stderr=self.stderr, stdin=subprocess.DEVNULL)

    def log(self):
        path = self.cwd / "korvani.log"
        return path.read_bytes().decode(errors="replace") if path.is_file() else ""

    def records(self):
        return log_records(self.log())

    def messages(self):
        return [m for _, m in self.records()]

    def wait_for(self, prefix, count=1, timeout=30):
        """Whether `count` records starting with `prefix` were written within `timeout`."""
        return wait_until(lambda: sum(m.startswith(prefix) for m in self.messages()) >= count,
                          timeout)

    def send_signal(self, number):
        if self.process.poll() is None:
            self.process.send_signal(number)

    def wait(self, timeout=60):
        """The finished run; a program that does not end within `timeout` is killed."""
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        outputs = []
        for output in (self.stdout, self.stderr):
            output.seek(0)
            outputs.append(output.read())
            output.close()
        return Run(subprocess.CompletedProcess([], self.process.returncode, *outputs), self.cwd)

    def end(self, timeout=60):
        """Asks the program to end, as the session's end does (SIGTERM), and waits for it."""
        self.send_signal(signal.SIGTERM)
        return self.wait(timeout)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for output in (self.stdout, self.stderr):
            output.close()


class ProgramTest(unittest.TestCase):
    """A temporary working directory with a GDT directory, per test."""

    desktop = None

    @classmethod
    def setUpClass(cls):
        if not PROGRAM:
            raise unittest.SkipTest("VIDUVORORI_BIN is not set")

    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="viduvorori-e2e-"))
        self.work = self.root / "work"
        self.gdt = self.root / "gdt"
        self.pdf = self.root / "pdf"
        self.work.mkdir()
        self.gdt.mkdir()
        self.background = []

    def tearDown(self):
        # A program still running after a failed test stops before its directories go.
        for program in self.background:
            program.kill()
        shutil.rmtree(self.root, ignore_errors=True)

    def gdt_entries(self):
        """What is in the GDT directory besides the program's lock file."""
        return [p for p in self.gdt.iterdir() if p.name != DIRECTORY_LOCK]

    def without_directory_lock(self):
        """Keeps the GDT directory's lock off (something else in its file's place), so that
        instances in two working directories run side by side on the directory, each file's
        own lock alone keeping them apart."""
        (self.gdt / DIRECTORY_LOCK).mkdir()

    def write_env(self, text=None, **settings):
        if text is None:
            values = {"GDT_DIR": str(self.gdt), "PDF_DIR": str(self.pdf), "AUTH_TOKEN": TOKEN,
                      "PRINT_COMMAND": "true %s"}
            values.update(settings)
            text = "".join(f"{k}='{v}'\n" for k, v in values.items() if v is not None)
        (self.work / ".env").write_text(text)

    def clean_env(self, with_display=True):
        env = {k: v for k, v in os.environ.items()
               if k not in ("GDT_DIR", "PDF_DIR", "AUTH_TOKEN", "DELAY", "PRINT_COMMAND",
                            "PDF_KEEP_SECONDS", "DISPLAY", "WAYLAND_DISPLAY",
                            "DBUS_SESSION_BUS_ADDRESS")}
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                     "all_proxy"):
            env.pop(name, None)
        if with_display and self.desktop:
            env.update(self.desktop.env)
        return env

    def run_program(self, *args, env=None, cwd=None, timeout=60):
        completed = subprocess.run([PROGRAM, *args], cwd=cwd or self.work,
                                   env=env if env is not None else self.clean_env(),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL, timeout=timeout)
        return Run(completed, cwd or self.work)

    def start_program(self, *args, env=None, cwd=None):
        """The program in the background; killed at the test's end if it still runs."""
        program = Background(args, cwd or self.work, env if env is not None else self.clean_env())
        self.background.append(program)
        return program


class DesktopTest(ProgramTest):
    """ProgramTest with one private X display and tray host for the whole class."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.desktop = Desktop().start()

    @classmethod
    def tearDownClass(cls):
        if cls.desktop:
            cls.desktop.stop()


class LabDesktopTest(DesktopTest):
    """DesktopTest with a simulator per test and a directory outside the watched one."""

    def setUp(self):
        super().setUp()
        self.labsim = LabSim(self.root).start()
        self.addCleanup(self.labsim.stop)
        self.outside = self.root / "outside"
        self.outside.mkdir()


class Tray:
    """Finds and drives the program's tray icon with xdotool."""

    ICON_CLASS = "viduvorori-tray"

    def __init__(self, desktop):
        self.env = dict(os.environ, **desktop.env)

    def _out(self, *command):
        return subprocess.run(command, env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL).stdout.decode().strip()

    def icon(self, timeout=10):
        """The icon's window id once it is embedded and viewable, or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self._out("xdotool", "search", "--classname", f"^{self.ICON_CLASS}$")
            window = found.split("\n")[0] if found else ""
            if window and "IsViewable" in self._out("xwininfo", "-id", window):
                return window
            time.sleep(0.05)
        return None

    def icon_gone(self):
        return self._out("xdotool", "search", "--classname", f"^{self.ICON_CLASS}$") == ""

    def _popup_menu(self):
        for window in self._out("xdotool", "search", "--onlyvisible", "--name", "").split():
            if "POPUP_MENU" in self._out("xprop", "-id", window, "_NET_WM_WINDOW_TYPE"):
                return window
        return None

    def open_menu(self):
        """Opens the icon's menu and returns its window once it is shown."""
        icon = self.icon()
        if icon is None:
            raise AssertionError("the tray icon is not shown")
        subprocess.run(["xdotool", "mousemove", "--window", icon, "16", "15", "click", "3"],
                       env=self.env, check=True)
        deadline = time.monotonic() + 10
        while (menu := self._popup_menu()) is None:
            if time.monotonic() > deadline:
                raise AssertionError("the menu did not open")
            time.sleep(0.05)
        return menu

    def keys(self, *keys):
        subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], env=self.env, check=True)

    def choose_quit(self):
        """Opens the icon's menu and chooses its last entry, "Korvani beenden"."""
        self.open_menu()
        self.keys("Up", "Return")

    def screenshot(self, name, crop):
        """The screen's top left (`crop`, as ImageMagick takes it) into SCREENS/name, if set."""
        if not SCREENS:
            return
        Path(SCREENS).mkdir(parents=True, exist_ok=True)
        subprocess.run(["import", "-window", "root", "-crop", crop, str(Path(SCREENS) / name)],
                       env=self.env, check=True)


class TrayTest(LabDesktopTest):
    """LabDesktopTest that drives the program's tray icon (`self.tray`)."""

    def setUp(self):
        super().setUp()
        self.tray = Tray(self.desktop)


def wait_until(condition, timeout=30, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(interval)
    return False
