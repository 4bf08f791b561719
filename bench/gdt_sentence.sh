#!/usr/bin/env bash
# Reading one very long GDT sentence in a whole run: a master-data sentence of 300,000 field
# lines (about 15 MB) ordered against the lab-service simulator, minus the same run with the
# plain three-object sentence. The difference is the program's reading speed, printed beside
# `wc -l` on the same file, the speed of merely touching every byte.
# Usage: gdt_sentence.sh PROGRAM LABSIM PKI_DIR PORT
set -euo pipefail
program=$(realpath "$1"); labsim=$(realpath "$2"); pki=$(realpath -m "$3"); port=$4
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
[ -f "$pki/ca.pem" ] || sh "$repo/tools/labsim/make_test_pki.sh" "$pki" > /dev/null 2>&1
token=bench-token

"$labsim" --port "$port" --cert "$pki/server.pem" --key "$pki/server.key" --token "$token" \
  --ready-file "$work/ready" > /dev/null &
pids+=($!)
for _ in $(seq 100); do [ -f "$work/ready" ] && break; sleep 0.05; done

mkdir -p "$work/gdt" "$work/pdf" "$work/run" "$work/files"
python3 - "$work/files" <<PY
import sys
sys.path.insert(0, "$repo/tools/demo")
import gdt_samples
from pathlib import Path
small = gdt_samples.master_data_3x("4711", "Müller", "Jürgen", "19610403", "M")
# The free fields go into the sentence before its end, after the patient's objects.
big = small[:-1] + [("6220", f"Befundtext Zeile {i:06d}: Blutbild o.B.")
                    for i in range(300000)] + small[-1:]
Path(sys.argv[1], "small.gdt").write_bytes(gdt_samples.lines(small))
Path(sys.argv[1], "big.gdt").write_bytes(gdt_samples.lines(big))
PY
cat > "$work/run/.env" <<ENV
GDT_DIR='$work/gdt'
PDF_DIR='$work/pdf'
AUTH_TOKEN='$token'
PRINT_COMMAND='true %s'
ENV

Xvfb -displayfd 7 -noreset -nolisten tcp 7> "$work/display" 2> /dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")" NO_AT_BRIDGE=1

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
print(f"reading: {ours:.0f} MB/s, wc -l {floor:.0f} MB/s, ratio {ours/floor:.3f}")
PY
