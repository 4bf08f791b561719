#!/usr/bin/env bash
# make demo: builds viduvorori against the bundled lab-service simulator, puts three GDT files
# into a demo GDT directory, runs the program once and shows what happened. Everything it
# makes lives in build-demo/; everything it starts is stopped at the end.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build="$repo/build-demo"
port="${DEMO_LAB_PORT:-48443}"
run="$build/demo-run"
token="demo-token-$(date +%s)"
pids=()

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

echo "== Building viduvorori and the lab-service simulator (build-demo/)"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVIDUVORORI_TESTS=OFF -DVIDUVORORI_LABSIM=ON \
  -DVIDUVORORI_TEST_PACKAGE=ON \
  -DLAB_BASE_URL="https://localhost:$port/v1" -DLAB_CA_BUNDLE="$build/pki/ca.pem" > /dev/null
cmake --build "$build" -j "$(nproc)" --target viduvorori labsim > "$build/build.log" 2>&1 ||
  { cat "$build/build.log"; exit 1; }
sh "$repo/tools/labsim/make_test_pki.sh" "$build/pki" > /dev/null 2>&1

rm -rf "$run"
mkdir -p "$run/gdt" "$run/pdf" "$run/labels-png" "$run/work"
python3 "$repo/tools/demo/gdt_samples.py" "$run/gdt"

echo "== Starting the lab-service simulator on https://localhost:$port/v1"
"$build/tools/labsim/labsim" --port "$port" --cert "$build/pki/server.pem" \
  --key "$build/pki/server.key" --token "$token" --record "$run/lab-requests.jsonl" \
  --ready-file "$run/labsim.ready" > /dev/null &
pids+=($!)
for _ in $(seq 100); do [ -f "$run/labsim.ready" ] && break; sleep 0.05; done
[ -f "$run/labsim.ready" ] || { echo "the simulator did not start"; exit 1; }

# The tray icon needs a display: without one, a private X server with a tray host.
if [ -z "${DISPLAY:-}" ]; then
  Xvfb -displayfd 7 -noreset -nolisten tcp 7> "$run/display" 2> /dev/null &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$run/display" ] && break; sleep 0.05; done
  export DISPLAY=":$(head -n1 "$run/display")"
  dbus-daemon --session --nofork --print-address=8 8> "$run/bus" 2> /dev/null &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$run/bus" ] && break; sleep 0.05; done
  DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$run/bus")"
  export DBUS_SESSION_BUS_ADDRESS NO_AT_BRIDGE=1
  trayer --edge top --align left --widthtype request --height 32 --SetDockType false \
    --SetPartialStrut false > /dev/null 2>&1 &
  pids+=($!)
  sleep 0.5
fi

cat > "$run/work/.env" <<ENV
GDT_DIR='$run/gdt'
PDF_DIR='$run/pdf'
AUTH_TOKEN='$token'
PRINT_COMMAND='$repo/tools/demo/print_label.sh "%s"'
ENV
echo "== GDT files waiting:" $(ls "$run/gdt")
echo "== Running: viduvorori (in $run/work)"
status=0
(cd "$run/work" && DEMO_PNG_DIR="$run/labels-png" "$build/viduvorori" 2> "$run/stderr.txt") ||
  status=$?
# GTK may complain on standard error about the icon's window; only errors of the run matter.
[ "$status" -eq 0 ] || cat "$run/stderr.txt"
log="$run/work/korvani.log"

echo
echo "== Summary (exit status $status)"
echo "GDT files:"
python3 "$repo/tools/demo/summary.py" "$log" "$run/gdt"
echo "Requests the lab service received: $(wc -l < "$run/lab-requests.jsonl")"
echo "Label PDFs:   $run/pdf/"; ls "$run/pdf" | sed 's/^/  /'
echo "Label images: $run/labels-png/"; ls "$run/labels-png" | sed 's/^/  /'
echo "Log:          $log"
exit "$status"
