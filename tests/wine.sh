#!/usr/bin/env bash
# Runs a Windows program under Wine in the build's own prefix, with COM1 mapped to a fixed link.
#   wine.sh PROGRAM.exe [ARGS...]   run it (exit code passed through)
#   wine.sh --arch                  print the Windows architecture the tests run: i686 or x86_64
#   wine.sh --com1                  print the path COM1 is mapped to (the simulator puts its link there);
#                                   COM2 to COM8 are mapped beside it, to com2 .. com8, and
#                                   COM9 to com9, which nothing makes: the tests' missing port
#   wine.sh --start                 make the prefix and start its server, if not done yet
#   wine.sh --stop                  end this prefix's wineserver
# KAVO_WINEPREFIX picks the prefix (default: build/wine beside this script's tree).
# KAVO_WINE_ARCH=x86_64 runs the 64-bit build under wine64 on a machine that could run 32-bit code too.
#
# This is the one place that decides the architecture: the Makefile, ctest and every harness ask it.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX=${KAVO_WINEPREFIX:-$here/build/wine/prefix}
export WINEDEBUG=${WINEDEBUG:--all}
com1=$(dirname "$WINEPREFIX")/com1
# The COM ports a prefix maps, each to a link of that name beside com1.
COM_PORTS="1 2 3 4 5 6 7 8"
# The tests' port that is not there: mapped to a path nothing makes. Left alone, Wine would give the
# next free COM name to the machine's own serial devices (/dev/ttyS0 became COM9 here).
MISSING_COM=9

# i686 where this kernel executes 32-bit code and wine32 is installed; some hosts run 64-bit user
# code only, and there the same sources run as x86_64 programs.
pick_arch() {
    case "${KAVO_WINE_ARCH:-}" in
    x86_64) echo x86_64; return ;;
    i686 | "") ;;
    *) echo "wine.sh: KAVO_WINE_ARCH must be i686 or x86_64, not '$KAVO_WINE_ARCH'" >&2; exit 2 ;;
    esac
    if [ -x /usr/lib/wine/wine ] && /usr/lib/wine/wine --version >/dev/null 2>&1; then
        echo i686
    elif [ "${KAVO_WINE_ARCH:-}" = i686 ]; then
        echo "wine.sh: KAVO_WINE_ARCH=i686, but 32-bit Wine does not run on this machine" >&2
        exit 2
    else
        echo x86_64
    fi
}

arch=$(pick_arch)
if [ "$arch" = i686 ]; then
    # Without WINEARCH a new prefix is 64-bit, which the 32-bit wineserver refuses.
    export WINEARCH=win32 WINELOADER=/usr/lib/wine/wine WINESERVER=/usr/lib/wine/wineserver32
else
    export WINEARCH=win64 WINELOADER=/usr/lib/wine/wine64 WINESERVER=/usr/lib/wine/wineserver64
fi
[ -x "$WINESERVER" ] || WINESERVER=/usr/lib/wine/wineserver

case "${1:-}" in
--arch)
    echo "$arch"
    exit 0 ;;
--com1)
    echo "$com1"
    exit 0 ;;
--stop)
    "$WINESERVER" -k 2>/dev/null || true
    exit 0 ;;
esac

if ! "$WINELOADER" --version >/dev/null 2>&1; then
    echo "wine.sh: $WINELOADER does not run on this machine (make deps installs Wine)" >&2
    exit 127
fi

# Maps each COM port of COM_PORTS to its link in the registry; false when one did not reach the
# registry file.
map_com_ports() {
    local n link
    for n in $COM_PORTS $MISSING_COM; do
        link=$(dirname "$com1")/com$n
        "$WINELOADER" reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /d "$link" /f </dev/null >>"$WINEPREFIX.log" 2>&1 ||
            return 1
    done
    "$WINESERVER" -w || return 1
    for n in $COM_PORTS $MISSING_COM; do
        grep -qF "\"COM$n\"=\"$(dirname "$com1")/com$n\"" "$WINEPREFIX/system.reg" 2>/dev/null || return 1
    done
}

# Makes the prefix for this architecture. Marked ready only when every step worked and the COM port
# mappings reached the registry file, so a failed set-up is made again on the next use.
make_prefix() {
    local marker=$WINEPREFIX/.kavo-ready
    [ "$(cat "$marker" 2>/dev/null)" = "$arch $COM_PORTS missing $MISSING_COM" ] && return 0
    "$WINESERVER" -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
    if ! "$WINELOADER" wineboot -i </dev/null >"$WINEPREFIX.log" 2>&1 || ! map_com_ports; then
        echo "wine.sh: cannot make the $WINEARCH prefix $WINEPREFIX:" >&2
        tail -n 20 "$WINEPREFIX.log" >&2
        "$WINESERVER" -k 2>/dev/null || true
        return 1
    fi
    # Debian's Wine finds the TrueType fonts of fonts-wine (Marlett draws the caption buttons) only
    # in the prefix's own Fonts folder.
    cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
    echo "$arch $COM_PORTS missing $MISSING_COM" >"$marker"
}

# First use makes the prefix; the lock keeps parallel first uses from racing.
mkdir -p "$(dirname "$WINEPREFIX")"
exec 9>"$(dirname "$WINEPREFIX")/.lock"
flock 9
make_prefix || exit 2
# One server for the prefix, with its background services, started apart from the program and
# from the caller's output: a session begun by a program run under ctest keeps ctest waiting
# after the program has ended. It stays until `wine.sh --stop`. (-p answers 2 when one runs.)
if "$WINESERVER" -p </dev/null >/dev/null 2>&1; then
    "$WINELOADER" cmd /c exit </dev/null >/dev/null 2>&1 || true
fi
flock -u 9
exec 9>&-
[ "${1:-}" = --start ] && exit 0
exec "$WINELOADER" "$@"
