#!/usr/bin/env bash
# Whole-process start-up: `viduvorori --dump-config` (loads .env, parses, resolves, opens the
# log, writes one record) beside /bin/true, the cost of starting any process at all.
set -euo pipefail
program=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/.env" <<'ENV'
GDT_DIR=/tmp/gdt
AUTH_TOKEN=benchmark-token
PRINT_COMMAND='lp "%s"'
ENV
cd "$work"
hyperfine --warmup 5 --runs 200 -N --export-markdown "$work/result.md" \
  "$program --dump-config" "/bin/true" > /dev/null
cat "$work/result.md"
