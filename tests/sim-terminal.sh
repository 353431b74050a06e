#!/usr/bin/env bash
# The simulator as a user meets it in an interactive shell: the README's example typed into a real
# terminal (tmux, with job control), the simulator a background job that must never be stopped for
# reading its terminal; and a file of the user's at --link, which is left alone.
#   sim-terminal.sh BUILD_NATIVE_DIR
set -uo pipefail
build=$(cd "${1:?usage: sim-terminal.sh BUILD_NATIVE_DIR}" && pwd) || exit 2
dir=$(mktemp -d "${TMPDIR:-/tmp}/kavo-terminal.XXXXXX") || exit 2
socket=kavo-terminal-$$
cleanup() {
    tmux -L "$socket" kill-server 2>/dev/null
    rm -rf "$dir"
}
. "$(dirname "${BASH_SOURCE[0]}")/shell-kit.sh"
at_exit cleanup
command -v tmux >/dev/null || { echo "sim-terminal.sh: tmux is missing (make deps installs it)" >&2; exit 2; }

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# A file of the user's where the link would go: refused, and still there as it was.
echo "the user's" >"$dir/myfile.txt"
if "$build/sim/kavo-board-sim" --link "$dir/myfile.txt" >"$dir/refused" 2>&1 </dev/null; then
    fail "--link over a regular file was not refused"
fi
grep -q "is there and is not a link" "$dir/refused" || fail "the refusal does not say why: $(cat "$dir/refused")"
[ "$(cat "$dir/myfile.txt")" = "the user's" ] && [ ! -L "$dir/myfile.txt" ] || fail "the user's file was replaced"

# The README's example, typed line by line, a moment apart, into an interactive shell.
head -c 6000 /dev/urandom >"$dir/firmware.bin"
tmux -L "$socket" new-session -d -x 120 -y 30 "env -i HOME=$dir TERM=xterm PATH=$build/cli:$build/sim:/usr/bin:/bin bash --norc -i"
type_line() { tmux -L "$socket" send-keys "$1" Enter; }
type_line "cd $dir"
type_line "kavo-board-sim --quiet --line-rate --link $dir/board --reset-on-open 500 &"
wait_until $$ test -L "$dir/board" || fail "the simulator did not start"
type_line "kavo-upload --port $dir/board firmware.bin; echo \"status \$?\" >result"
wait_until $$ test -s "$dir/result" || fail "the upload did not end: $(tmux -L "$socket" capture-pane -p)"
[ "$(cat "$dir/result" 2>/dev/null)" = "status 0" ] || fail "the upload ended with $(cat "$dir/result" 2>/dev/null)"
type_line "jobs >jobs"
wait_until $$ test -s "$dir/jobs" || fail "no job list"
grep -q Running "$dir/jobs" || fail "the simulator is not running: $(cat "$dir/jobs")"
type_line "kill %1; wait; echo gone >ended"
wait_until $$ test -s "$dir/ended" || fail "the simulator did not end on SIGTERM"
[ ! -e "$dir/board" ] || fail "the simulator left its link behind"
[ $failed -eq 0 ] && echo "PASS: the example runs as typed, and --link leaves a user's file alone"
exit $failed
