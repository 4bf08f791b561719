#!/usr/bin/env bash
# Reading one very long GDT sentence in a whole run: a master-data sentence of 300,000 field
# lines (about 15 MB) ordered against the lab-service simulator, minus the same run with the
# plain three-object sentence. The difference is the program's reading speed, printed beside
# `wc -l` on the same file, the speed of merely touching every byte.
# Usage: gdt_sentence.sh PROGRAM LABSIM PKI_DIR PORT
set -euo pipefail
source "$(dirname "$0")/whole_process.sh"
start_order_bench "$@"
start_display
repo=$(cd "$(dirname "$0")/.." && pwd)

mkdir -p "$work/gdt" "$work/files"
python3 - "$work/files" "$repo/tools/demo" <<'PY'
import sys
sys.path.insert(0, sys.argv[2])
import gdt_samples
from pathlib import Path
small = gdt_samples.master_data_3x("4711", "Müller", "Jürgen", "19610403", "M")
# The free fields go into the sentence before its end, after the patient's objects.
big = small[:-1] + [("6220", f"Befundtext Zeile {i:06d}: Blutbild o.B.")
                    for i in range(300000)] + small[-1:]
Path(sys.argv[1], "small.gdt").write_bytes(gdt_samples.lines(small))
Path(sys.argv[1], "big.gdt").write_bytes(gdt_samples.lines(big))
PY
write_env "$work/run" "$work/gdt" "$work/pdf" "$token"

cd "$work/run"
hyperfine --warmup 2 --runs 15 -N --export-json "$work/result.json" \
  --prepare "cp $work/files/big.gdt $work/gdt/order.gdt" "$program" \
  --prepare "cp $work/files/small.gdt $work/gdt/order.gdt" "$program " \
  --prepare "true" "wc -l $work/files/big.gdt" > /dev/null
python3 - "$work/result.json" "$work/files/big.gdt" <<'PY'
import json, os, sys
results = json.load(open(sys.argv[1]))["results"]
big, small, wc = (r["median"] for r in results)
megabytes = os.path.getsize(sys.argv[2]) / 1e6
ours = megabytes / (big - small)
floor = megabytes / wc
print(f"one sentence of {megabytes:.1f} MB: run {big*1000:.0f} ms, plain run {small*1000:.0f} ms")
print(f"reading: {ours:.0f} MB/s, wc -l {floor:.0f} MB/s, now/floor {ours/floor:.3f}")
PY
