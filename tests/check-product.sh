#!/usr/bin/env bash
# Checks the 32-bit Windows programs as shipped: PE32 for i386, the right subsystem, system DLLs only
# (and no SetupAPI at start-up),
# the dialog's template as the loader's only resource and a version block in the uploader.
#   check-product.sh BUILD_WIN32_DIR | FOLDER [VERSION]
# FOLDER holds the three programs side by side, as the zip does; VERSION is what the version block must say.
set -euo pipefail
dir=${1:?usage: check-product.sh BUILD_WIN32_DIR|FOLDER [VERSION]}
version=${2:-}
objdump=i686-w64-mingw32-objdump
passed=0
failed=0

check() { # exe subsystem-text allowed-dlls...
    local exe=$1 subsystem=$2
    shift 2
    local headers ok=1
    headers=$("$objdump" -p "$exe")
    if ! "$objdump" -f "$exe" | grep -q 'file format pei-i386'; then
        echo "FAIL $exe: not a 32-bit PE for i386"; ok=0
    fi
    if ! grep -q "^Subsystem.*($subsystem)" <<<"$headers"; then
        echo "FAIL $exe: subsystem is not $subsystem"; ok=0
    fi
    local dll
    while read -r dll; do
        if ! printf '%s\n' "$@" | grep -qix "$dll"; then
            echo "FAIL $exe: needs $dll, which Windows does not ship"; ok=0
        fi
    done < <(sed -n 's/^\tDLL Name: //p' <<<"$headers")
    echo "checked $exe: $(sed -n 's/^\tDLL Name: //p' <<<"$headers" | tr '\n' ' ')"
    if [ $ok -eq 1 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}

# The resource types at the top of the resource tree, in hex: 5 a dialog, 10 a version block.
resource_types() {
    "$objdump" -p "$1" | sed -n 's/^[0-9a-f]*   Entry: \(ID: 0x0*\|\)\([^,]*\),.*/\2/p' | tr '\n' ' '
}

check_resources() { # loader uploader
    local types value
    types=$(resource_types "$1")
    if [ "$types" = "5 " ]; then passed=$((passed + 1)); else
        echo "FAIL $1: resources of types '$types'; the dialog template (5) should be the only one"; failed=$((failed + 1))
    fi
    types=$(resource_types "$2")
    value=$(strings -el "$2" | sed -n '/^FileVersion$/{n;p;q}')
    if [[ " $types" == *" 10 "* ]] && [ -n "$value" ] && { [ -z "$version" ] || [ "$value" = "$version" ]; }; then
        passed=$((passed + 1))
    else
        echo "FAIL $2: version block (types '$types', FileVersion '$value', expected '${version:-any}')"; failed=$((failed + 1))
    fi
    echo "checked resources: $(basename "$1") types $(resource_types "$1")/ $(basename "$2") types ${types}FileVersion $value"
}

loader=$dir/ui/kavo-loader.exe
station=$dir/ui/kavo-station.exe
uploader=$dir/cli/kavo-upload.exe
if [ -e "$dir/kavo-loader.exe" ]; then
    loader=$dir/kavo-loader.exe
    station=$dir/kavo-station.exe
    uploader=$dir/kavo-upload.exe
fi
system_dlls=(KERNEL32.dll USER32.dll GDI32.dll COMCTL32.dll COMDLG32.dll ADVAPI32.dll msvcrt.dll)
check "$loader" "Windows GUI" "${system_dlls[@]}"
check "$station" "Windows GUI" "${system_dlls[@]}"
# SetupAPI is loaded by the uploader's port list alone: an import would bring it into every upload.
check "$uploader" "Windows CUI" "${system_dlls[@]}"
check_resources "$loader" "$uploader"
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
