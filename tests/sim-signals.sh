#!/usr/bin/env bash
# The simulator ended by SIGTERM, SIGINT or SIGHUP (its terminal closed) removes its link, so no
# link is left pointing at a dead pty.
#   sim-signals.sh SIMEXE
set -uo pipefail
sim=${1:?usage: sim-signals.sh SIMEXE}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/shell-kit.sh"

dir=$(mktemp -d "${TMPDIR:-/tmp}/kavo-sim-signals.XXXXXX") || exit 2
sim_pid=
cleanup() {
    end_process "$sim_pid"
    rm -rf "$dir"
}
at_exit cleanup

failed=0
for signal in TERM INT HUP; do
    "$sim" --link "$dir/port" >"$dir/events" 2>&1 </dev/null &
    sim_pid=$!
    if ! wait_until "$sim_pid" grep -q '^ready ' "$dir/events"; then
        echo "FAIL $signal: the simulator did not start" >&2
        exit 1
    fi
    kill -"$signal" "$sim_pid"
    wait "$sim_pid"
    sim_pid=
    if [ -e "$dir/port" ] || [ -L "$dir/port" ]; then
        echo "FAIL $signal: the link is still there" >&2
        failed=1
    else
        echo "ok $signal: link removed"
    fi
done
exit $failed
