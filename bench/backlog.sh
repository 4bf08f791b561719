#!/usr/bin/env bash
# A backlog of N GDT files handled in one start-up run against the lab-service simulator
# (PRINT_COMMAND=true), beside a shell loop making the same two requests per file with curl.
# Usage: backlog.sh PROGRAM LABSIM PKI_DIR PORT [N]
set -euo pipefail
program=$(realpath "$1"); labsim=$(realpath "$2"); pki=$(realpath -m "$3"); port=$4
count=${5:-1000}
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
labsim_pid=
trap '[ -n "$labsim_pid" ] && kill $labsim_pid 2>/dev/null; rm -rf "$work"' EXIT
[ -f "$pki/ca.pem" ] || sh "$repo/tools/labsim/make_test_pki.sh" "$pki" > /dev/null 2>&1
token=bench-token

"$labsim" --port "$port" --cert "$pki/server.pem" --key "$pki/server.key" --token "$token" \
  --ready-file "$work/ready" > /dev/null &
labsim_pid=$!
for _ in $(seq 100); do [ -f "$work/ready" ] && break; sleep 0.05; done

mkdir -p "$work/gdt" "$work/pdf" "$work/run"
python3 - "$work/gdt" "$count" <<PY
import sys
sys.path.insert(0, "$repo/tools/demo")
import gdt_samples
from pathlib import Path
for i in range(int(sys.argv[2])):
    Path(sys.argv[1], f"p{i:05d}.gdt").write_bytes(gdt_samples.lines(
        gdt_samples.master_data_3x(str(i), "Müller", "Jürgen", "19610403", "M")))
PY
cat > "$work/run/.env" <<ENV
GDT_DIR='$work/gdt'
PDF_DIR='$work/pdf'
AUTH_TOKEN='$token'
PRINT_COMMAND='true %s'
ENV

# The tray icon needs a display: a private one without a tray host is enough here.
Xvfb -displayfd 7 -noreset -nolisten tcp 7> "$work/display" 2> /dev/null &
xvfb_pid=$!
trap '[ -n "$labsim_pid" ] && kill $labsim_pid 2>/dev/null; kill $xvfb_pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")" NO_AT_BRIDGE=1

cd "$work/run"
/usr/bin/time -f "%e %M" -o "$work/time" "$program" 2> /dev/null
read -r seconds rss_kb < "$work/time"
left=$(ls "$work/gdt" | wc -l)
stored=$(ls "$work/pdf" | wc -l)
echo "viduvorori: $count files in $seconds s ($(python3 -c "print(round($count/$seconds))") files/s), peak RSS $((rss_kb / 1024)) MiB, $stored PDFs stored, $left GDT files left"

body='{"patientBirthday":"1961-04-03","patientFamilyName":"Müller","patientGivenName":"Jürgen","patientNumber":"1","sex":"MALE"}'
start=$(date +%s.%N)
for i in $(seq "$count"); do
  id=$(curl -s --cacert "$pki/ca.pem" -H "authorization: Bearer $token" \
         -H "content-type: application/json" -d "$body" \
         "https://localhost:$port/v1/samplenumber" | grep -o '"sampleId":"[^"]*"' | cut -d'"' -f4)
  curl -s --cacert "$pki/ca.pem" -H "authorization: Bearer $token" \
    -o "$work/curl.pdf" "https://localhost:$port/v1/samplenumber/$id/pdf"
done
end=$(date +%s.%N)
python3 -c "s=$end-$start; print(f'curl loop:  $count files in {s:.2f} s ({$count/s:.0f} files/s)')"
