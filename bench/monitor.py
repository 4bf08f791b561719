#!/usr/bin/env python3
"""While monitoring: the time from a rename into the GDT directory to the sample request
arriving at the lab-service simulator (median and 99th percentile over N files), beside the
reaction time of inotifywait to the same renames as the floor; then the idle footprint
(resident memory, CPU time and thread wake-ups over a quiet minute).

Usage: monitor.py PROGRAM LABSIM PKI_DIR PORT [FILES] [IDLE_SECONDS] [FLOOR_TRAY [FLOOR_HTTPS]]

FLOOR_TRAY (bench_floor_tray) shows GTK and the AppIndicator alone on the same display: the
floor of the resident memory. FLOOR_HTTPS (bench_floor_tray_https) shows them after one
verified libcurl request to the simulator: the floor of a tray program that orders over HTTPS.
The largest owners of the program's resident memory are listed by mapping."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tools" / "demo"))
import gdt_samples  # noqa: E402


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def wait_for(condition, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out")
        time.sleep(0.0005)


def process_sample(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime + stime
    switches = {}  # per thread, so that a thread that ends between samples does not count
    for task in Path(f"/proc/{pid}/task").iterdir():
        for line in (task / "status").read_text().splitlines():
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                switches[task.name] = switches.get(task.name, 0) + int(line.split()[1])
    rss = next(int(line.split()[1]) for line in Path(f"/proc/{pid}/status").read_text()
               .splitlines() if line.startswith("VmRSS"))
    threads = len(list(Path(f"/proc/{pid}/task").iterdir()))
    return ticks, switches, rss, threads


def resident_owners(pid, count=8):
    """The mappings holding most of the resident memory (kB), by file, anonymous ones together."""
    owners, current = {}, None
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        fields = line.split()
        if not fields[0].endswith(":"):
            current = fields[5] if len(fields) > 5 and not fields[5].startswith("[s") else "[anon]"
            current = "[anon]" if current in ("[heap]", "[stack]") else current
        elif fields[0] == "Rss:":
            owners[current] = owners.get(current, 0) + int(fields[1])
    top = sorted(owners.items(), key=lambda item: -item[1])[:count]
    return ", ".join(f"{Path(name).name} {kb / 1024:.1f}" for name, kb in top)


def main():
    program, labsim, pki, port = sys.argv[1:5]
    program, labsim = os.path.abspath(program), os.path.abspath(labsim)
    files = int(sys.argv[5]) if len(sys.argv) > 5 else 200
    idle = int(sys.argv[6]) if len(sys.argv) > 6 else 60
    pki = os.path.abspath(pki)
    work = Path(tempfile.mkdtemp(prefix="viduvorori-bench-"))
    processes = []
    try:
        if not Path(pki, "ca.pem").exists():
            subprocess.run(["sh", str(REPO / "tools/labsim/make_test_pki.sh"), pki], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        gdt, outside, run = work / "gdt", work / "outside", work / "run"
        for d in (gdt, outside, run):
            d.mkdir()
        record = work / "requests.jsonl"
        processes.append(subprocess.Popen(
            [labsim, "--port", port, "--cert", f"{pki}/server.pem", "--key", f"{pki}/server.key",
             "--token", "bench", "--record", str(record), "--ready-file", str(work / "ready")],
            stdout=subprocess.DEVNULL))
        wait_for(lambda: (work / "ready").exists())
        read_fd, write_fd = os.pipe()
        processes.append(subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-noreset", "-nolisten", "tcp"],
            pass_fds=[write_fd], stderr=subprocess.DEVNULL))
        os.close(write_fd)
        display = os.read(read_fd, 100).decode().strip()
        os.close(read_fd)
        env = dict(os.environ, DISPLAY=f":{display}", NO_AT_BRIDGE="1")
        (run / ".env").write_text(f"GDT_DIR='{gdt}'\nPDF_DIR='{work / 'pdf'}'\n"
                                  "AUTH_TOKEN=bench\nPRINT_COMMAND='true %s'\n")
        program_process = subprocess.Popen([program, "--monitor"], cwd=run, env=env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(program_process)
        time.sleep(1.0)
        data = gdt_samples.lines(gdt_samples.master_data_3x("1", "Müller", "Jürgen", None, "M"))

        def posts():
            if not record.exists():
                return []
            return [json.loads(line) for line in record.read_text().splitlines()
                    if '"method":"POST"' in line]

        latencies = []
        for i in range(files):
            name = f"f{i:04d}.gdt"
            (outside / name).write_bytes(data)
            start = time.time()
            os.rename(outside / name, gdt / name)
            wait_for(lambda: len(posts()) > i)
            latencies.append(posts()[i]["time_us"] / 1e6 - start)
            wait_for(lambda: not (gdt / name).exists())

        floor = []
        watcher = subprocess.Popen(["inotifywait", "-m", "-q", "-e", "moved_to", "--format", "%f",
                                    str(outside)], stdout=subprocess.PIPE)
        time.sleep(0.5)
        scratch = work / "scratch"
        scratch.mkdir()
        for i in range(files):
            (scratch / f"x{i}.gdt").write_bytes(data)
            start = time.perf_counter()
            os.rename(scratch / f"x{i}.gdt", outside / f"x{i}.gdt")
            watcher.stdout.readline()
            floor.append(time.perf_counter() - start)
        watcher.terminate()
        watcher.wait()

        ms = lambda v: f"{v * 1000:.2f} ms"  # noqa: E731
        print(f"rename -> request at the simulator ({files} files): median {ms(statistics.median(latencies))}, "
              f"p99 {ms(percentile(latencies, 0.99))}")
        print(f"inotifywait reaction (floor):              median {ms(statistics.median(floor))}, "
              f"p99 {ms(percentile(floor, 0.99))}")

        time.sleep(5)
        ticks0, switches0, _, _ = process_sample(program_process.pid)
        time.sleep(idle)
        ticks1, switches1, rss, threads = process_sample(program_process.pid)
        tick = os.sysconf("SC_CLK_TCK")
        wakeups = sum(count - switches0.get(tid, 0) for tid, count in switches1.items())
        print(f"idle {idle} s while monitoring: CPU {(ticks1 - ticks0) * 1000 / tick:.0f} ms, "
              f"{wakeups} thread wake-ups, resident {rss / 1024:.1f} MiB, "
              f"{threads} threads")
        print(f"largest owners (MiB): {resident_owners(program_process.pid)}")
        floors = [("GTK and the AppIndicator alone", [])]
        if len(sys.argv) > 8:
            floors.append(("the same after one libcurl HTTPS request",
                           [f"https://localhost:{port}/v1/", f"{pki}/ca.pem"]))
        for (name, extra), floor_program in zip(floors, sys.argv[7:9]):
            shown = subprocess.run([floor_program, "5", *extra], env=env, capture_output=True,
                                   text=True, check=True)
            floor = int(shown.stdout.split()[0])
            print(f"{name}: resident {floor / 1024:.1f} MiB, now/floor {rss / floor:.2f}")
    finally:
        for process in reversed(processes):
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
