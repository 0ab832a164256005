#!/usr/bin/env bash
# The real Windows executable, copied alone out of the build and run under
# wine with nothing on its search path, with a stored pairing (its token
# protected by DPAPI) against the Linux development server on loopback: it
# prints a pushed job and acknowledges it, and a second launch with a pairing
# link hands over to it and exits 0, --quit ends it, and --unpair forgets the
# pairing. Judged by what crosses the wire.
# Usage: executable_under_wine.sh DEV_SERVER STORE_PAIRING_EXE DEPLOY_FOLDER
set -euo pipefail
dev_server=$1 store_pairing=$2 deploy=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
[ -x "$dev_server" ] || {
    echo "needs the Linux development server at $dev_server: scripts/test builds it first" >&2
    exit 1
}
[ -f "$deploy/quorvelin_bridge.exe" ] || { echo "no deploy folder at $deploy" >&2; exit 1; }

export WINEPREFIX=${WINEPREFIX:-$root/build/windows/wineprefix}
settings="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/Quorvelin/Bridge"
work=$(mktemp -d)
. "$root/tests/wine/common.sh"
server= bridge=
cleanup() {
    set +e
    for pid in $bridge $server; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$work" "$settings"
}
trap cleanup EXIT

port=$((20000 + RANDOM % 20000))
token=$(head -c 20 /dev/urandom | od -An -tx1 | tr -d ' \n')
QUORVELIN_DEV_TOKEN=$token "$dev_server" --port "$port" --push-port $((port + 1)) --printers 1 \
    --jobs-dir "$work/jobs" >"$work/server.log" 2>&1 &
server=$!
within 20 grep -q '^dev_server: bridge API' "$work/server.log" || fail "the development server did not start"

# Only what the deploy folder holds, copied where nothing of the build is near.
cp -r "$deploy" "$work/app"
rm -rf "$settings"
"$root/scripts/wine-run" "$store_pairing" "http://127.0.0.1:$port" "$token" >"$work/store.log" 2>&1 ||
    fail "could not store the pairing"
[ -f "$settings/settings.json" ] || fail "no settings where the Windows bridge keeps them"
grep -q "$token" "$settings/settings.json" && fail "the token is stored in the clear"

WINEPATH= "$wine" "$work/app/quorvelin_bridge.exe" -platform offscreen >"$work/bridge.log" 2>&1 &
bridge=$!
jobs_state() { curl -fsS "http://127.0.0.1:$port/dev/jobs"; }
within 60 grep -q 'subscribed to private-' "$work/bridge.log" || fail "the bridge did not subscribe to push"
"$dev_server" --ticket --port "$port" >"$work/ticket.log" 2>&1 || fail "could not queue a ticket"
within 60 bash -c "curl -fsS http://127.0.0.1:$port/dev/jobs | grep -q '\"state\": *\"printed\"'" ||
    fail "the job was not acknowledged as printed: $(jobs_state)"
[ -n "$(find "$work/jobs" -type f -size +0)" ] || fail "no bytes reached the printer"

# Qt gets none of a launch's arguments beside a link (the environment names
# the platform), so a plugin option after the link changes nothing.
QT_QPA_PLATFORM=offscreen WINEPATH= timeout 60 "$wine" "$work/app/quorvelin_bridge.exe" \
    "quorvelin://pair?code=AB12CD" -platform nonexistent >"$work/second.log" 2>&1 ||
    fail "the second launch did not exit 0"
within 30 grep -q 'pairing link received' "$work/bridge.log" || fail "the link was not handed over"
kill -0 "$bridge" || fail "the running bridge ended"

# The uninstaller's way to end it: it returns once the bridge has ended cleanly.
# --quit counts only alone.
WINEPATH= timeout 60 "$wine" "$work/app/quorvelin_bridge.exe" --quit \
    >"$work/quit.log" 2>&1 || fail "the quitting launch did not exit 0"
grep -q 'the running bridge quit' "$work/quit.log" || fail "the running bridge did not quit"
status=0
wait "$bridge" || status=$?
bridge=
[ "$status" -eq 0 ] || fail "the bridge ended with $status"
# The uninstaller's way to end the pairing: the stored token is forgotten,
# whether or not the server knows how to revoke it.
WINEPATH= timeout 60 "$wine" "$work/app/quorvelin_bridge.exe" --unpair \
    >"$work/unpair.log" 2>&1 || fail "the unpairing launch did not exit 0"
grep -q 'this computer no longer holds the pairing' "$work/unpair.log" ||
    fail "the unpairing launch did not forget the pairing"
grep -q "$token" "$work"/*.log && fail "the token was logged"
sed "s/^/  bridge: /" "$work/bridge.log"
echo "PASS: printed and acknowledged under wine; the link was handed over; --quit ended it cleanly; --unpair forgot the pairing"
