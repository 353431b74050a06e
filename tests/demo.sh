#!/usr/bin/env bash
# Shows a whole upload at line speed: kavo-upload loads a sample image into the simulated board, and the bytes are checked.
#   demo.sh BUILD_NATIVE_DIR | BINDIR   (BINDIR: the two programs side by side, as installed)
set -uo pipefail

build=${1:?usage: demo.sh BUILD_NATIVE_DIR|BINDIR}
build=$(cd "$build" && pwd) || exit 2
uploader=$build/cli/kavo-upload
sim=$build/sim/kavo-board-sim
if [ -e "$build/kavo-upload" ]; then
    uploader=$build/kavo-upload
    sim=$build/kavo-board-sim
fi
for program in "$uploader" "$sim"; do
    [ -x "$program" ] || { echo "demo.sh: $program is missing: build the native tree first" >&2; exit 2; }
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/kavo-demo.XXXXXX") || exit 2
sim_pid=
upload_pid=
cleanup() {
    end_process "$upload_pid"
    end_process "$sim_pid"
    rm -rf "$dir"
}
. "$(dirname "${BASH_SOURCE[0]}")/shell-kit.sh"
at_exit cleanup

# 30 KiB and a bit of varied bytes (every byte value, CR/LF and XON/XOFF among them; not whole blocks):
# about 2.8 s on a 115200 baud line, long enough to watch the progress bar.
image=$dir/sample.bin
{
    for value in $(seq 0 255); do printf "\\x$(printf %02x "$value")"; done
    printf '\r\n\x11\x13\x03\x1aT1'
    head -c 30000 /dev/urandom
} >"$image"
length=$(stat -c %s "$image")
padded=$(( (length + 63) / 64 * 64 ))

echo "== Starting the simulated board at the pace of a 115200 baud line"
"$sim" --line-rate --link "$dir/port" --control "$dir/control" --record "$dir/record" >"$dir/events" 2>&1 </dev/null &
sim_pid=$!
wait_until "$sim_pid" grep -q '^ready ' "$dir/events" || { echo "demo.sh: the simulator did not start" >&2; exit 1; }

echo "== kavo-upload --port $dir/port sample.bin   ($length bytes, $padded padded)"
"$uploader" --port "$dir/port" "$image" &
upload_pid=$!
if ! wait_until "$upload_pid" awaits_board "$upload_pid"; then
    echo "demo.sh: kavo-upload did not ask for the board" >&2
    exit 1
fi
echo "== (pressing reset on the board)"
echo reset >"$dir/control"
wait "$upload_pid"
status=$?
upload_pid=

echo "== The board confirmed $(grep -c '^block .* ok' "$dir/events") blocks"
{ printf 'H\x01'; cat "$image"; head -c $((padded - length)) /dev/zero; } >"$dir/expected"
if [ "$status" -ne 0 ] || ! cmp -s "$dir/expected" "$dir/record"; then
    echo "== FAIL: exit status $status; received $(stat -c %s "$dir/record") bytes, expected $((padded + 2))" >&2
    cmp "$dir/expected" "$dir/record" >&2
    exit 1
fi
echo "== PASS: exit 0, and the board received exactly 'H' 0x01 + the $padded-byte padded image"
cat <<EOF

The programs are in $build:
  $uploader
  $sim
On a real board: $uploader --port /dev/ttyUSB0 firmware.bin
  (--list-ports shows this machine's serial ports, --help everything else)
EOF
