#!/usr/bin/env bash
# Runs one command against a fresh board simulator and always ends the simulator afterwards.
#   with-sim.sh --sim SIMEXE [--wine | --boards N] -- COMMAND ARGS...
# Exports KAVO_SIM_PORT, KAVO_SIM_CONTROL, KAVO_SIM_RECORD (as the command opens them),
# KAVO_SIM_CONTROL_UNIX, KAVO_SIM_RECORD_UNIX, KAVO_SIM_DIR and KAVO_SIM_PID; exits with the command's status.
# --boards N starts N boards; board K > 1 has KAVO_SIM_PORT_K, KAVO_SIM_CONTROL_K, KAVO_SIM_RECORD_K (under
# Wine on COM2 .. COM4, whose links lie beside COM1's).
set -uo pipefail

usage() {
    echo "usage: with-sim.sh --sim SIMEXE [--wine | --boards N] -- COMMAND ARGS..." >&2
    exit 2
}

sim=
wine=0
boards=1
while [ $# -gt 0 ]; do
    case "$1" in
    --sim) [ $# -ge 2 ] || usage; sim=$2; shift 2 ;;
    --wine) wine=1; shift ;;
    --boards) [ $# -ge 2 ] && [ "$2" -ge 1 ] 2>/dev/null || usage; boards=$2; shift 2 ;;
    --) shift; break ;;
    *) usage ;;
    esac
done
[ -n "$sim" ] && [ $# -gt 0 ] || usage
[ $wine -eq 0 ] || [ "$boards" -le 4 ] || usage
[ -x "$sim" ] || { echo "with-sim.sh: simulator not found: $sim" >&2; exit 2; }

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/kavo-sim.XXXXXX") || exit 2
if [ $wine -eq 1 ]; then
    link=$("$here/wine.sh" --com1) || exit 2
    mkdir -p "$(dirname "$link")"
    # COM1 is one link for the whole Wine prefix: one user at a time, across ctest runs too.
    exec 8>"$link.lock"
    flock 8
else
    link=$dir/port
fi

sim_pids=
cmd_pid=
cleanup() {
    end_process "$cmd_pid"
    for sim_pid in $sim_pids; do
        end_process "$sim_pid" 50
    done
    for events in "$dir/events" "$dir"/*/events; do
        if [ "$1" -ne 0 ] && [ -s "$events" ]; then
            echo "--- simulator events (${events#"$dir"/}) ---" >&2
            tail -n 200 "$events" >&2
        fi
    done
    rm -rf "$dir"
}
. "$here/shell-kit.sh"
at_exit cleanup

# Starts one board with its files in directory $1 and its port at $2; waits until it says "ready"
# once the link exists, giving a loaded machine plenty of time.
start_board() {
    mkdir -p "$1"
    "$sim" --link "$2" --control "$1/control" --record "$1/record" >"$1/events" 2>&1 </dev/null 8>&- &
    local pid=$!
    sim_pids="$sim_pids $pid"
    if ! wait_until "$pid" board_ready "$1" "$2"; then
        if kill -0 "$pid" 2>/dev/null; then
            echo "with-sim.sh: the simulator was not ready within 20 s" >&2
        else
            echo "with-sim.sh: the simulator ended before it was ready" >&2
        fi
        exit 2
    fi
}
board_ready() { grep -q '^ready ' "$1/events" 2>/dev/null && [ -e "$2" ]; }

start_board "$dir" "$link"
sim_pid=${sim_pids# }
for board in $(seq 2 "$boards"); do
    if [ $wine -eq 1 ]; then
        start_board "$dir/$board" "$(dirname "$link")/com$board"
        export KAVO_SIM_PORT_$board=COM$board
        export KAVO_SIM_CONTROL_$board=Z:$dir/$board/control
        export KAVO_SIM_RECORD_$board=Z:$dir/$board/record
    else
        start_board "$dir/$board" "$dir/$board/port"
        export KAVO_SIM_PORT_$board=$dir/$board/port
        export KAVO_SIM_CONTROL_$board=$dir/$board/control
        export KAVO_SIM_RECORD_$board=$dir/$board/record
    fi
done

export KAVO_SIM_DIR=$dir
export KAVO_SIM_PID=$sim_pid
export KAVO_SIM_CONTROL_UNIX=$dir/control
export KAVO_SIM_RECORD_UNIX=$dir/record
if [ $wine -eq 1 ]; then
    export KAVO_SIM_PORT=COM1
    export KAVO_SIM_CONTROL=Z:$dir/control
    export KAVO_SIM_RECORD=Z:$dir/record
else
    export KAVO_SIM_PORT=$link
    export KAVO_SIM_CONTROL=$dir/control
    export KAVO_SIM_RECORD=$dir/record
fi

# In the background so that a signal to this script is handled at once, not after the command.
# The lock stays with this script: a wineserver started below outlives the command.
"$@" <&0 8>&- &
cmd_pid=$!
wait "$cmd_pid"
status=$?
cmd_pid=
exit $status
