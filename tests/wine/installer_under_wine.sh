#!/usr/bin/env bash
# The installer under wine: a silent install puts the program, its Start-menu
# entry and its uninstall entry in place for this user, and the installed
# bridge starts with nothing on its search path; a silent uninstall, with the
# bridge running, ends it and removes what the install and the bridge put in
# place, and keeps the settings unless asked to remove them.
# Usage: installer_under_wine.sh SETUP_EXE STORE_PAIRING_EXE DEPLOY_FOLDER
set -euo pipefail
setup=$1 store_pairing=$2 deploy=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
[ -f "$setup" ] || { echo "no installer at $setup: scripts/package-windows builds it" >&2; exit 1; }

work=$(mktemp -d)
. "$root/tests/wine/common.sh"
. "$root/tests/wine/installed.sh"
bridge=
cleanup() {
    set +e
    [ -n "$bridge" ] && kill "$bridge" 2>/dev/null && wait "$bridge" 2>/dev/null
    forget
    rm -rf "$work"
}
trap cleanup EXIT
gone() { [ ! -e "$installed" ] && ! reg query "$uninstall_key"; }

forget
"$wine" "$setup" /S >"$work/install.log" 2>&1 || fail "the silent install failed"
[ -f "$installed/quorvelin_bridge.exe" ] || fail "the program is not in the user's programs folder"
[ -f "$installed/uninstall.exe" ] || fail "no uninstaller"
diff <(cd "$deploy" && find . -type f | sort) \
     <(cd "$installed" && find . -type f ! -name uninstall.exe ! -name installed-files.txt | sort) \
     >"$work/files.log" ||
    fail "the installed files differ from the deploy folder"
[ -f "$shortcut" ] || fail "no Start-menu entry"
"$wine" reg query "$uninstall_key" >"$work/uninstall-entry.log" 2>&1 || fail "no uninstall entry"
grep -q 'DisplayName.*Quorvelin Bridge' "$work/uninstall-entry.log" || fail "the uninstall entry has no name"
grep -q 'UninstallString.*uninstall.exe' "$work/uninstall-entry.log" || fail "the uninstall entry runs nothing"

# A stored pairing the uninstall must keep, with a server that refuses at once.
"$root/scripts/wine-run" "$store_pairing" "http://127.0.0.1:9" "tok-installer-3e1d" \
    >"$work/store.log" 2>&1 || fail "could not store a pairing"
WINEPATH= "$wine" "$installed/quorvelin_bridge.exe" -platform offscreen >"$work/bridge.log" 2>&1 &
bridge=$!
within 60 grep -q '\[bridge\] started' "$work/bridge.log" || fail "the installed bridge did not start"
within 30 reg query "$scheme_key" || fail "the bridge did not register its link scheme"
# What "Keep Running" registers, where the bridge has not yet.
reg add "$run_key" /v "Quorvelin Bridge" /t REG_SZ /d "\"C:\\x\\quorvelin_bridge.exe\"" /f ||
    fail "could not add a login entry"
if [ ! -e "$task" ]; then
    printf '%s\n' '<?xml version="1.0"?>' \
        '<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">' \
        '<Triggers><LogonTrigger><Enabled>true</Enabled></LogonTrigger></Triggers>' \
        '<Actions Context="Author"><Exec><Command>C:\x\quorvelin_bridge.exe</Command></Exec></Actions>' \
        '</Task>' >"$work/task.xml"
    task_xml="Z:${work//\//\\}\\task.xml"
    "$wine" schtasks /Create /TN QuorvelinBridgeKeepAlive /XML "$task_xml" /F >/dev/null 2>&1 &&
        [ -e "$task" ] || fail "could not add the keep-alive task"
fi

# The uninstaller runs a copy of itself from the temporary folder and returns.
"$wine" "$installed/uninstall.exe" /S >"$work/uninstall.log" 2>&1 || fail "the silent uninstall failed"
within 90 gone || fail "the program or its uninstall entry is still there"
status=0
wait "$bridge" || status=$?
bridge=
[ "$status" -eq 0 ] || fail "the running bridge ended with $status"
grep -q '\[bridge\] stopping' "$work/bridge.log" || fail "the bridge was not asked to quit"
[ ! -e "$shortcut" ] || fail "the Start-menu entry is still there"
[ ! -e "$task" ] || fail "the keep-alive task is still there"
reg query "$scheme_key" && fail "the link scheme is still registered"
reg query "$run_key" /v "Quorvelin Bridge" && fail "the login entry is still there"
[ -f "$settings/settings.json" ] || fail "the settings were not kept"

# Asked to, it removes them too.
"$wine" "$setup" /S >"$work/install.log" 2>&1 || fail "the second silent install failed"
"$wine" "$installed/uninstall.exe" /S /REMOVESETTINGS >"$work/uninstall.log" 2>&1 ||
    fail "the second silent uninstall failed"
within 90 gone || fail "the second uninstall left the program"
within 10 test ! -e "$settings" || fail "the settings were kept although asked to remove them"
echo "PASS: installed for this user, started, uninstalled with the bridge running; settings kept unless asked"
