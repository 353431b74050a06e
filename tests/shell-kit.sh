# Shell helpers shared by the demo and test scripts: waiting, ending processes, one clean-up per script; source it.

# True once process $1 holds the tty $2 open (the loaders open the port just before their prompt).
holds_port() {
    local fd
    for fd in /proc/"$1"/fd/*; do
        [ "$(readlink "$fd" 2>/dev/null)" = "$2" ] && return 0
    done
    return 1
}

# True once kavo-upload, process $1, waits for its board: its transfer thread starts only after the
# prompt. A board reset before that is not the one it asks for, and its announcement is thrown away.
awaits_board() {
    grep -qx transfer /proc/"$1"/task/*/comm 2>/dev/null
}

# Waits (up to 20 s) while process $1 is alive until the command $2... succeeds.
wait_until() {
    local pid=$1 deadline=$((SECONDS + 20))
    shift
    until "$@"; do
        if ! kill -0 "$pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
            return 1
        fi
        sleep 0.02
    done
}

# Makes the function named $1 the script's one clean-up: it runs once however the script ends (its
# end, an error exit, INT, TERM or HUP), with the exit status as $1, and the script then exits with
# that status.
at_exit() {
    kit_cleanup=$1
    trap kit_run_cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
}
kit_run_cleanup() {
    local status=$?
    trap - EXIT INT TERM HUP
    "$kit_cleanup" "$status"
    exit "$status"
}

# Ends process $1 with SIGTERM and waits for it; nothing when it is not running. With a second
# argument N, waits at most N tenths of a second before SIGKILL.
end_process() {
    local pid=$1 tenths=${2:-}
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || return 0
    if [ -n "$tenths" ]; then
        for _ in $(seq "$tenths"); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null
}
