#!/usr/bin/env bash
# The real Windows executable under wine, with a stored pairing whose
# printer without an address is given a print queue of this computer: wine's
# spooler lists the queue of a CUPS scheduler that the Linux queue host
# starts, whose device is a loopback test printer. A pushed ticket for that
# printer reaches the test printer once, byte for byte, and is acknowledged
# printed. Judged by what crosses the wire.
# Usage: executable_prints_through_queue.sh DEV_SERVER STORE_PAIRING_EXE DEPLOY_FOLDER QUEUE_HOST
set -euo pipefail
dev_server=$1 store_pairing=$2 deploy=$3 queue_host=$4
root=$(cd "$(dirname "$0")/../.." && pwd)
for tool in "$dev_server" "$queue_host"; do
    [ -x "$tool" ] || { echo "needs $tool: scripts/test builds it first" >&2; exit 1; }
done
command -v cupsd >/dev/null || [ -x /usr/sbin/cupsd ] || {
    echo "SKIP: cupsd is not installed (Debian package cups)"
    exit 0
}
export WINEPREFIX=${WINEPREFIX:-$root/build/windows/wineprefix}
settings="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/Quorvelin/Bridge"
work=$(mktemp -d)
. "$root/tests/wine/common.sh"
server= bridge= host=
cleanup() {
    set +e
    for pid in $bridge $server; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    if [ -n "$host" ]; then
        touch "$work/printed/stop"
        wait "$host" 2>/dev/null
    fi
    rm -rf "$work" "$settings"
}
trap cleanup EXIT

mkdir -p "$work/printed"
"$queue_host" "$work/printed" >"$work/host.log" 2>&1 &
host=$!
within 30 grep -q '^queue_host: CUPS_SERVER=' "$work/host.log" || fail "the scheduler did not start"
export CUPS_SERVER=$(sed -n 's/^queue_host: CUPS_SERVER=//p' "$work/host.log")

port=$((20000 + RANDOM % 20000))
token=$(head -c 20 /dev/urandom | od -An -tx1 | tr -d ' \n')
QUORVELIN_DEV_TOKEN=$token "$dev_server" --port "$port" --push-port $((port + 1)) --printers 1 \
    --printer-without-address Till --jobs-dir "$work/jobs" >"$work/server.log" 2>&1 &
server=$!
within 20 grep -q '^dev_server: bridge API' "$work/server.log" || fail "the development server did not start"

cp -r "$deploy" "$work/app"
rm -rf "$settings"
"$root/scripts/wine-run" "$store_pairing" "http://127.0.0.1:$port" "$token" >"$work/store.log" 2>&1 ||
    fail "could not store the pairing"
# Printer 2, Till, prints through the queue, as the Printers card assigns it.
python3 - "$settings/settings.json" <<'PY' || fail "could not assign the queue"
import json, sys
path = sys.argv[1]
with open(path) as f:
    settings = json.load(f)
settings["queue_assignments"] = {"2": "Wine_Receipt"}
with open(path, "w") as f:
    json.dump(settings, f)
PY

WINEPATH= "$wine" "$work/app/quorvelin_bridge.exe" -platform offscreen >"$work/bridge.log" 2>&1 &
bridge=$!
within 60 grep -q 'subscribed to private-' "$work/bridge.log" || fail "the bridge did not subscribe to push"
"$dev_server" --ticket --port "$port" --printer 2 --text "2x Soup" >"$work/ticket.log" 2>&1 ||
    fail "could not queue a ticket"
jobs_state() { curl -fsS "http://127.0.0.1:$port/dev/jobs"; }
within 60 bash -c "curl -fsS http://127.0.0.1:$port/dev/jobs | grep -q '\"state\": *\"printed\"'" ||
    fail "the job was not acknowledged as printed: $(jobs_state)"
within 20 test -f "$work/printed/job-1.bin" || fail "no bytes reached the printer behind the queue"
grep -q "2x Soup" "$work/printed/job-1.bin" || fail "the printer got another ticket"
sleep 0.5
[ ! -f "$work/printed/job-2.bin" ] || fail "the ticket arrived twice"
[ "$(jobs_state | grep -o '"handed_out": *[0-9]*' | grep -o '[0-9]*$')" = 1 ] ||
    fail "the job was handed out more than once: $(jobs_state)"
sed "s/^/  bridge: /" "$work/bridge.log"
echo "PASS: a pushed ticket for a printer without address printed through its queue under wine, acknowledged printed"
