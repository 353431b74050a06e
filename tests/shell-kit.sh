# Shell helpers shared by the demo and test scripts; source it.

# True once process $1 holds the tty $2 open (the loaders open the port just before their prompt).
holds_port() {
    local fd
    for fd in /proc/"$1"/fd/*; do
        [ "$(readlink "$fd" 2>/dev/null)" = "$2" ] && return 0
    done
    return 1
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
