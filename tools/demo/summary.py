#!/usr/bin/env python3
"""Tells what one run of viduvorori did with each GDT file, from its korvani.log."""

import re
import sys
from pathlib import Path

LINE = re.compile(r"^\[[^\]]*\] \([0-9a-f]+\) (\w+)\s+(.*)$")


def main(log_path, gdt_dir):
    files = []  # [name, [(level, message), ...]]
    for line in Path(log_path).read_text(errors="replace").splitlines():
        match = LINE.match(line)
        if not match:
            continue
        level, message = match.groups()
        read = re.match(r'Trying to read Some\("(.*)"\)$', message)
        if read:
            files.append([Path(read.group(1)).name, []])
        elif files:
            files[-1][1].append((level, message))
    remaining = {p.name for p in Path(gdt_dir).iterdir()}
    for name, records in files:
        samples = [m.split(": ", 1)[1] for _, m in records if m.startswith("Sample number is: ")]
        patients = [m[len("Requesting sample number for "):] for _, m in records
                    if m.startswith("Requesting sample number for ")]
        problems = [f"{level}: {m}" for level, m in records if level in ("ERROR", "WARN")]
        state = "kept in the GDT directory" if name in remaining else "deleted"
        print(f"  {name}: {state}")
        for patient, sample in zip(patients, samples):
            print(f"    patient {patient} -> sample {sample}, label stored and printed")
        for problem in problems:
            print(f"    {problem}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
