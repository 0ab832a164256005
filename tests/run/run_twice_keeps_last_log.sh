#!/usr/bin/env bash
# scripts/run twice without a display: the second run starts afresh and
# keeps the first run's logs in build/dev/run/previous/. By hand, not from
# CTest: it makes the dev build and takes the dev server's fixed ports, so
# where it can it runs in a network namespace of its own (loopback only).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
run_dir="$root/build/dev/run"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

isolated=()
if unshare -n true 2>/dev/null; then
    isolated=(unshare -n -- sh -c 'ip link set lo up && exec "$@"' sh)
fi

# One run until the bridge has written its first lines, then Ctrl+C's end.
run_once() {
    env -u DISPLAY -u WAYLAND_DISPLAY "${isolated[@]}" setsid "$root/scripts/run" >"$work/run$1.out" 2>&1 &
    local pid=$!
    for _ in $(seq 600); do
        grep -q '\[bridge\] started' "$run_dir/state/quorvelin-bridge/bridge.log" 2>/dev/null && break
        kill -0 "$pid" 2>/dev/null || { cat "$work/run$1.out" >&2; fail "run $1 ended early"; }
        sleep 0.5
    done
    sleep 1
    kill -INT -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

run_once 1
cp "$run_dir/state/quorvelin-bridge/bridge.log" "$work/first-bridge.log"
cp "$run_dir/dev_server.log" "$work/first-dev_server.log"
run_once 2

cmp -s "$work/first-bridge.log" "$run_dir/previous/bridge.log" ||
    fail "previous/bridge.log is not the first run's log"
cmp -s "$work/first-dev_server.log" "$run_dir/previous/dev_server.log" ||
    fail "previous/dev_server.log is not the first run's log"
cmp -s "$work/first-bridge.log" "$run_dir/state/quorvelin-bridge/bridge.log" &&
    fail "the second run went on in the first run's log"
grep -q "the last run's logs: $run_dir/previous" "$work/run2.out" ||
    fail "the second run does not say where the last run's logs are"
echo "PASS: the first run's logs are in $run_dir/previous"
