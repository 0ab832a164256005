#!/usr/bin/env bash
# An upgrade under wine, as a shop does it: with the older bridge installed,
# paired and running, and kept running at login, the newer installer run
# silently asks it to quit, replaces its files (none of the older version's
# left behind), keeps the pairing, the settings and the keep-alive
# registrations, names the new version in the uninstall entry and starts the
# new bridge, which says its version. The new one draws on a virtual display
# (the installer starts it as a person would, with no platform option).
# Usage: upgrade_under_wine.sh OLDER_SETUP NEWER_SETUP NEWER_VERSION STORE_PAIRING_EXE NEWER_DEPLOY
set -euo pipefail
older=$1 newer=$2 version=$3 store_pairing=$4 deploy=$5
root=$(cd "$(dirname "$0")/../.." && pwd)
for setup in "$older" "$newer"; do
    [ -f "$setup" ] || { echo "no installer at $setup: scripts/package-windows builds it" >&2; exit 1; }
done
command -v Xvfb >/dev/null || { echo "needs Xvfb: scripts/install-deps installs it" >&2; exit 1; }

work=$(mktemp -d)
. "$root/tests/wine/common.sh"
. "$root/tests/wine/installed.sh"
bridge= desktop= display_server=
cleanup() {
    set +e
    [ -n "$bridge" ] && kill "$bridge" 2>/dev/null && wait "$bridge" 2>/dev/null
    # The bridge the installer started is no child of ours: its own way out.
    [ -f "$installed/quorvelin_bridge.exe" ] &&
        WINEPATH= timeout 60 "$wine" "$installed/quorvelin_bridge.exe" --quit >/dev/null 2>&1
    [ -n "$desktop" ] && kill "$desktop" 2>/dev/null && wait "$desktop" 2>/dev/null
    forget
    [ -n "$display_server" ] && kill "$display_server" 2>/dev/null && wait "$display_server" 2>/dev/null
    rm -f "${outside:-}"
    rm -rf "$work"
}
trap cleanup EXIT
installed_files() {
    (cd "$installed" && find . -type f ! -name uninstall.exe ! -name installed-files.txt | sort)
}
ended() {
    local state
    state=$(ps -o stat= -p "$1" 2>/dev/null) || true
    [ -z "$state" ] || [[ $state == Z* ]]
}
pairing() { grep -E '"(server_url|bridge_token)"' "$settings/settings.json"; }
new_log="$settings/logs/bridge.log"

Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
display_server=$!
within 20 test -s "$work/display" || fail "the virtual display did not start"
export DISPLAY=":$(cat "$work/display")"

forget
"$wine" "$older" /S >"$work/install.log" 2>&1 || fail "the older silent install failed"
"$root/scripts/wine-run" "$store_pairing" "http://127.0.0.1:9" "tok-upgrade-58c2" \
    >"$work/store.log" 2>&1 || fail "could not store a pairing"
WINEPATH= "$wine" "$installed/quorvelin_bridge.exe" -platform offscreen >"$work/older.log" 2>&1 &
bridge=$!
within 60 grep -q '\[bridge\] started' "$work/older.log" || fail "the older bridge did not start"
grep -qF "[bridge] version $version" "$work/older.log" && fail "the older bridge is already $version"
within 30 reg query "$scheme_key" || fail "the older bridge did not register its link scheme"
# "Keep Running", as the older bridge registers it.
command="C:\\users\\$(id -un)\\AppData\\Local\\Programs\\Quorvelin Bridge\\quorvelin_bridge.exe"
reg add "$run_key" /v "Quorvelin Bridge" /t REG_SZ /d "\"$command\"" /f || fail "could not add a login entry"
printf '%s\n' '<?xml version="1.0"?>' \
    '<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">' \
    '<Triggers><LogonTrigger><Enabled>true</Enabled></LogonTrigger></Triggers>' \
    "<Actions Context=\"Author\"><Exec><Command>$command</Command></Exec></Actions>" \
    '</Task>' >"$work/task.xml"
"$wine" schtasks /Create /TN QuorvelinBridgeKeepAlive /XML "Z:${work//\//\\}\\task.xml" /F \
    >/dev/null 2>&1 && [ -e "$task" ] || fail "could not add the keep-alive task"
pairing >"$work/pairing-before"
# A damaged list of the older install's files: what it names outside the
# install folder, by climbing out or by a wildcard, stays.
outside="$home/AppData/Local/Programs/outside.txt"
echo "not the bridge's" >"$outside"
printf '%s\r\n' '..\outside.txt' '*.txt' "C:\\users\\$(id -un)\\AppData\\Local\\Programs\\outside.txt" \
    >>"$installed/installed-files.txt"

# On a desktop of its own on the virtual display: the one wine made for the
# earlier tries has none. The desktop lasts while the bridge it starts runs.
# Wine's Direct3D cannot draw here: that bridge is asked, through the
# environment it inherits, to draw in software.
QUORVELIN_RENDERING=software "$wine" explorer /desktop=upgrade,1280x800 "$newer" /S \
    >"$work/upgrade.log" 2>&1 &
desktop=$!
status=0
wait "$bridge" || status=$?
bridge=
[ "$status" -eq 0 ] || fail "the older bridge ended with $status"
grep -q 'Quit at the request of another launch' "$work/older.log" || fail "the older bridge was not asked to quit"

# The installer starts it last.
within 90 grep -qF "[bridge] version $version" "$new_log" ||
    { cp "$new_log" "$work/newer.log" 2>/dev/null; fail "the newer bridge did not start"; }
diff <(cd "$deploy" && find . -type f | sort) <(installed_files) >"$work/files.log" ||
    fail "the installed files are not the newer version's"
[ -f "$outside" ] || fail "the upgrade deleted a file outside the install folder"
rm -f "$outside"
"$wine" reg query "$uninstall_key" /v DisplayVersion >"$work/uninstall-entry.log" 2>&1 ||
    fail "no uninstall entry"
grep -q "DisplayVersion.*REG_SZ.*$version" "$work/uninstall-entry.log" ||
    fail "the uninstall entry does not name $version"
pairing | diff "$work/pairing-before" - >"$work/pairing.log" || fail "the pairing was not kept"
reg query "$run_key" /v "Quorvelin Bridge" || fail "the login entry is gone"
[ -e "$task" ] || fail "the keep-alive task is gone"
reg query "$scheme_key" || fail "the link scheme is gone"
# Paired, it goes to the stored server (which refuses) instead of the pairing screen.
newer_said() { sed -n "/\[bridge\] version $version/,\$p" "$new_log"; }
went_to_server() { newer_said | grep 'Could not reach the server' >/dev/null; }
within 30 went_to_server ||
    { cp "$new_log" "$work/newer.log"; fail "the newer bridge did not take up the kept pairing"; }

# The newer uninstaller takes it all away, ending the newer bridge first.
"$wine" "$installed/uninstall.exe" /S >"$work/uninstall.log" 2>&1 || fail "the silent uninstall failed"
within 90 test ! -e "$installed" || fail "the uninstall left files: $(cd "$installed" && find . | tr '\n' ' ')"
newer_said | grep '\[bridge\] stopping' >/dev/null ||
    fail "the newer bridge was not asked to quit"
# Its desktop closes once nothing runs on it.
within 30 ended "$desktop" || fail "the newer bridge did not end"
wait "$desktop" 2>/dev/null || true
desktop=
echo "PASS: upgraded over a running bridge to $version: files replaced, pairing and keep-alive kept, new one started"
