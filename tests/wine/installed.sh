# Where an install for this user puts the bridge, what it registers, and how
# a try forgets all of it; sourced after common.sh, with $root set.

export WINEPREFIX=${WINEPREFIX:-$root/build/windows/wineprefix}
home="$WINEPREFIX/drive_c/users/$(id -un)"
installed="$home/AppData/Local/Programs/Quorvelin Bridge"
settings="$home/AppData/Local/Quorvelin/Bridge"
shortcut="$home/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Quorvelin Bridge.lnk"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\QuorvelinBridge'
scheme_key='HKCU\Software\Classes\quorvelin'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
task="$WINEPREFIX/drive_c/windows/system32/tasks/QuorvelinBridgeKeepAlive"

reg() { "$wine" reg "$@" >/dev/null 2>&1; }

forget() {
    rm -rf "$installed" "$settings" "$shortcut"
    reg delete "$uninstall_key" /f || true
    reg delete "$scheme_key" /f || true
    reg delete "$run_key" /v "Quorvelin Bridge" /f || true
    [ -e "$task" ] && "$wine" schtasks /Delete /TN QuorvelinBridgeKeepAlive /F >/dev/null 2>&1
    true
}
