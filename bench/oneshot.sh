#!/usr/bin/env bash
# A one-shot run, as practice software that starts the program once per order does: start,
# one GDT file ordered against the lab-service simulator (tray icon on a private display,
# print program `true`), end. Beside it the floor: a bare libcurl program making the same
# order (bench_floor_order).
# Usage: oneshot.sh PROGRAM LABSIM PKI_DIR PORT FLOOR_PROGRAM
set -euo pipefail
source "$(dirname "$0")/whole_process.sh"
start_order_bench "$@"
floor_program=$(realpath "$5")
start_display

write_gdt_files "$work/files" 1
write_env "$work/run" "$work/gdt" "$work/pdf" "$token"
mkdir -p "$work/gdt" "$work/pdf"
order=$(ls "$work/files")
cd "$work/run"
hyperfine --warmup 3 --runs 30 -N --export-json "$work/result.json" \
  --prepare "cp $work/files/$order $work/gdt/$order" "$program" \
  --prepare "cp $work/files/$order $work/gdt/$order" \
  "$floor_program $work/gdt/$order $work/pdf https://localhost:$port/v1 $pki/ca.pem $token" \
  > /dev/null
python3 - "$work/result.json" <<'PY'
import json, sys
ours, floor = (r["median"] for r in json.load(open(sys.argv[1]))["results"])
print(f"one-shot run: {ours*1000:.1f} ms, bare libcurl order {floor*1000:.1f} ms, "
      f"now/floor {ours/floor:.2f}, now - floor {(ours-floor)*1000:.1f} ms")
PY
