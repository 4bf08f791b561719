#!/usr/bin/env bash
# Peak resident memory of one order whose label PDF is large: the simulator pads the PDF with
# blanks to SIZE bytes (default 1 GiB), made as they are sent, once with its length announced
# and once in chunks without one. Beside it the floor, the same order with the simulator's own
# small PDF. Each run is one start-up run of the program.
# Usage: large_pdf.sh PROGRAM LABSIM PKI_DIR PORT [SIZE]
set -euo pipefail
source "$(dirname "$0")/whole_process.sh"
start_order_bench "$@"
size=${5:-1073741824}
start_display

# run_order NAME BEHAVIOUR: one order with the simulator behaving so; prints its line and
# leaves the peak RSS in KiB in $rss_kb.
run_order() {
  rm -rf "$work/gdt" "$work/pdf" "$work/run"
  write_gdt_files "$work/gdt" 1
  write_env "$work/run" "$work/gdt" "$work/pdf" "$token"
  curl -sf --cacert "$pki/ca.pem" -X PUT -d "$2" \
    "https://localhost:$port/_control/behaviour" > /dev/null
  (cd "$work/run" && /usr/bin/time -f "%e %M" -o "$work/time" "$program" 2> /dev/null) || true
  read -r seconds rss_kb < "$work/time"
  local stored
  stored=$(find "$work/pdf" -name '*.pdf' -printf '%s bytes' 2> /dev/null || true)
  echo "$1: peak RSS $((rss_kb / 1024)) MiB in $seconds s, PDF stored: ${stored:-none}," \
    "GDT files left: $(ls "$work/gdt" | wc -l)"
}

run_order "floor (the simulator's PDF)" '{}'
floor_kb=$rss_kb
for chunked in false true; do
  run_order "PDF of $size bytes, chunked: $chunked" \
    "{\"applies_to\":\"pdf\",\"body_length\":$size,\"chunked\":$chunked}"
  python3 -c "print(f'peak RSS now/floor: {$rss_kb / $floor_kb:.2f}')"
done
