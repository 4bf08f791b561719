# Shared steps of the whole-process benchmark scripts (sourced, not run): a work directory
# removed on exit, the lab-service simulator over HTTPS, a private X display for the tray icon,
# and GDT files and a .env for one start-up run of the program.

bench_work=$(mktemp -d)
bench_pids=()
bench_cleanup() {
  local pid
  for pid in "${bench_pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  rm -rf "$bench_work"
}
trap bench_cleanup EXIT

# start_order_bench PROGRAM LABSIM PKI_DIR PORT: the arguments every order benchmark takes
# first, as $program, $labsim, $pki and $port; $work and the simulator's $token; the simulator
# started.
start_order_bench() {
  program=$(realpath "$1"); labsim=$(realpath "$2"); pki=$(realpath -m "$3"); port=$4
  work=$bench_work
  token=bench-token
  start_labsim "$labsim" "$pki" "$port" "$token"
}

# start_labsim LABSIM PKI_DIR PORT TOKEN: the simulator on PORT with the test PKI (made when
# missing), once it serves.
start_labsim() {
  local labsim=$1 pki=$2 port=$3 token=$4
  local repo
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  [ -f "$pki/ca.pem" ] || sh "$repo/tools/labsim/make_test_pki.sh" "$pki" > /dev/null 2>&1
  "$labsim" --port "$port" --cert "$pki/server.pem" --key "$pki/server.key" --token "$token" \
    --ready-file "$bench_work/labsim-ready" > /dev/null &
  bench_pids+=($!)
  for _ in $(seq 100); do [ -f "$bench_work/labsim-ready" ] && break; sleep 0.05; done
}

# start_display: a private display without a tray host (enough for the icon), as DISPLAY, and
# a session bus, as every desktop has one (without it GLib would start dbus-launch at each run).
# The bus is the tests' own, which starts no service of this machine on demand.
start_display() {
  Xvfb -displayfd 7 -noreset -nolisten tcp 7> "$bench_work/display" 2> /dev/null &
  bench_pids+=($!)
  for _ in $(seq 100); do [ -s "$bench_work/display" ] && break; sleep 0.05; done
  export DISPLAY=":$(head -n1 "$bench_work/display")" NO_AT_BRIDGE=1
  local repo bus
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  bus=$(dbus-daemon --config-file="$repo/tests/e2e/session-bus.conf" --fork --print-address=1 \
    --print-pid=1)
  bench_pids+=("$(sed -n 2p <<< "$bus")")
  export DBUS_SESSION_BUS_ADDRESS=$(head -n1 <<< "$bus")
}

# write_gdt_files DIR COUNT: COUNT GDT files of distinct patients in DIR.
write_gdt_files() {
  local repo
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  mkdir -p "$1"
  python3 - "$1" "$2" "$repo/tools/demo" <<'PY'
import sys
sys.path.insert(0, sys.argv[3])
import gdt_samples
from pathlib import Path
for i in range(int(sys.argv[2])):
    Path(sys.argv[1], f"p{i:05d}.gdt").write_bytes(gdt_samples.lines(
        gdt_samples.master_data_3x(str(i), "Müller", "Jürgen", "19610403", "M")))
PY
}

# write_env DIR GDT_DIR PDF_DIR TOKEN: the .env of a run that prints with `true`.
write_env() {
  mkdir -p "$1"
  cat > "$1/.env" <<ENV
GDT_DIR='$2'
PDF_DIR='$3'
AUTH_TOKEN='$4'
PRINT_COMMAND='true %s'
ENV
}
