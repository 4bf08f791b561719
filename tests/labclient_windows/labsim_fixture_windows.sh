#!/bin/sh
# labsim_fixture_windows.sh start LABSIM PKI_DIR DIR | stop DIR
# Starts the host's lab-service simulators for the Windows lab client tests, each on a free
# port written to DIR/NAME.port: "main" and "other" (trusted certificate), "untrusted"
# (a certificate nobody trusts; it records its requests in DIR/untrusted.requests, since no
# client here can ask it) and "plain" (plain HTTP). `stop` ends the ones it started.
set -eu
token=s3cr3t-t0ken

stop() {
  for pidfile in "$1"/*.pid; do
    [ -e "$pidfile" ] || continue
    kill "$(cat "$pidfile")" 2>/dev/null || true
    rm -f "$pidfile"
  done
}

case ${1:?usage: labsim_fixture_windows.sh start LABSIM PKI_DIR DIR | stop DIR} in
start)
  labsim=$2 pki=$3 dir=$4
  mkdir -p "$dir"
  stop "$dir"
  start_one() {  # start_one NAME [labsim options]
    name=$1
    shift
    rm -f "$dir/$name.port"
    # No inherited output: ctest would wait for the simulator to close it.
    "$labsim" --port 0 --token "$token" --ready-file "$dir/$name.port" "$@" \
      </dev/null >"$dir/$name.log" 2>&1 &
    echo $! >"$dir/$name.pid"
  }
  start_one main --cert "$pki/server.pem" --key "$pki/server.key"
  start_one other --cert "$pki/server.pem" --key "$pki/server.key"
  rm -f "$dir/untrusted.requests"
  start_one untrusted --cert "$pki/untrusted-server.pem" --key "$pki/untrusted-server.key" \
    --record "$dir/untrusted.requests"
  start_one plain
  for name in main other untrusted plain; do
    tries=0
    while [ ! -s "$dir/$name.port" ]; do
      tries=$((tries + 1))
      if [ $tries -gt 100 ]; then
        echo "labsim $name did not start:" >&2
        cat "$dir/$name.log" >&2
        stop "$dir"
        exit 1
      fi
      sleep 0.1
    done
    echo "labsim $name: port $(cat "$dir/$name.port")"
  done
  ;;
stop)
  stop "$2"
  ;;
esac
