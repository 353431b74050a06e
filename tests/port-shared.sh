#!/usr/bin/env bash
# A port a terminal program holds is not the uploader's, even for root (whom TIOCEXCL lets in): a real
# minicom in a terminal (tmux) holds the simulator's port by its UUCP lock file; the upload is refused,
# naming minicom, before anything is sent. Once minicom quits, the same upload goes through.
#   port-shared.sh BUILD_NATIVE_DIR
set -uo pipefail
build=$(cd "${1:?usage: port-shared.sh BUILD_NATIVE_DIR}" && pwd) || exit 2
dir=$(mktemp -d "${TMPDIR:-/tmp}/kavo-shared.XXXXXX") || exit 2
socket=kavo-shared-$$
sim=
cleanup() {
    tmux -L "$socket" kill-server 2>/dev/null
    end_process "$sim"
    rm -rf "$dir"
}
. "$(dirname "${BASH_SOURCE[0]}")/shell-kit.sh"
at_exit cleanup
for tool in tmux minicom; do
    command -v $tool >/dev/null || { echo "port-shared.sh: $tool is missing (make deps installs it)" >&2; exit 2; }
done

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

head -c 3000 /dev/urandom >"$dir/firmware.bin"
"$build/sim/kavo-board-sim" --quiet --link "$dir/board" --reset-on-open 200 </dev/null &
sim=$!
wait_until $sim test -L "$dir/board" || { fail "the simulator did not start"; exit 1; }
pty=$(readlink -f "$dir/board")
lock=/run/lock/LCK..${pty#/dev/}
lock=${lock//pts\//pts_}

tmux -L "$socket" new-session -d -x 100 -y 30 "env HOME=$dir TERM=xterm minicom -D $pty"
minicom_pid=$(tmux -L "$socket" list-panes -F '#{pane_pid}')
wait_until $sim test -s "$lock" || fail "minicom left no lock file: $(tmux -L "$socket" capture-pane -p)"
"$build/cli/kavo-upload" --port "$dir/board" "$dir/firmware.bin" >"$dir/out" 2>&1 </dev/null
status=$?
[ $status -eq 3 ] || fail "the upload beside minicom ended with $status: $(cat "$dir/out")"
grep -q "Device or resource busy" "$dir/out" || fail "no reason: $(cat "$dir/out")"
grep -q "hint: it is held by process $minicom_pid (minicom)" "$dir/out" || fail "minicom not named: $(cat "$dir/out")"

tmux -L "$socket" kill-server
wait_until $sim test ! -e "$lock" || fail "minicom did not remove its lock"
"$build/cli/kavo-upload" --port "$dir/board" "$dir/firmware.bin" >"$dir/out" 2>&1 </dev/null \
    || fail "the upload after minicom quit failed: $(cat "$dir/out")"
[ $failed -eq 0 ] && echo "PASS: minicom's port is refused, naming it, and free once it quits"
exit $failed
