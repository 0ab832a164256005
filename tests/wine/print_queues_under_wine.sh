#!/usr/bin/env bash
# The Windows build's print queues under wine: queue_host (a Linux helper)
# starts a CUPS scheduler of its own with a raw queue whose device is a
# loopback test printer; wine's spooler reaches it through CUPS_SERVER and
# lists it as a Windows printer. A ticket of every byte value sent through
# the queue transport arrives byte for byte, once, and is reported printed.
# Usage: print_queues_under_wine.sh QUEUE_HOST PRINT_THROUGH_QUEUE_EXE
set -euo pipefail
queue_host=$1 exe=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
[ -x "$queue_host" ] || {
    echo "needs the Linux queue host at $queue_host: scripts/test builds it first" >&2
    exit 1
}
command -v cupsd >/dev/null || [ -x /usr/sbin/cupsd ] || {
    echo "SKIP: cupsd is not installed (Debian package cups)"
    exit 0
}
work=$(mktemp -d)
. "$root/tests/wine/common.sh"
host=
cleanup() {
    set +e
    if [ -n "$host" ]; then
        touch "$work/jobs/stop"
        wait "$host" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/jobs"
"$queue_host" "$work/jobs" >"$work/host.log" 2>&1 &
host=$!
within 30 grep -q '^queue_host: CUPS_SERVER=' "$work/host.log" || fail "the scheduler did not start"
export CUPS_SERVER=$(sed -n 's/^queue_host: CUPS_SERVER=//p' "$work/host.log")

"$root/scripts/wine-run" "$exe" Wine_Receipt "Z:${work//\//\\}\\sent.bin" >"$work/print.log" 2>&1 ||
    fail "the ticket was not reported printed"
grep -q '^queue Wine_Receipt .*device=CUPS:Wine_Receipt' "$work/print.log" ||
    fail "wine's spooler did not list the queue"
grep -q '^printed' "$work/print.log" || fail "no verdict"
within 20 test -f "$work/jobs/job-1.bin" || fail "no bytes reached the printer"
cmp "$work/sent.bin" "$work/jobs/job-1.bin" || fail "the printer got other bytes than were sent"
sleep 0.5
[ ! -f "$work/jobs/job-2.bin" ] || fail "the ticket arrived twice"
cat "$work/print.log"
echo "PASS: printed through wine's spooler and the private scheduler, byte for byte"
