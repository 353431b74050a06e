#!/usr/bin/env bash
# Checks the packages of make dist as a user gets them: the .deb unpacked and used, its man pages,
# the Windows zip's programs, the source archive, and make install against the .deb.
#   check-dist.sh DIST_DIR BUILD_NATIVE_DIR INSTALL_ROOT
# INSTALL_ROOT is where `make install PREFIX=/usr DESTDIR=INSTALL_ROOT` put its files.
set -uo pipefail
dist=${1:?usage: check-dist.sh DIST_DIR BUILD_NATIVE_DIR INSTALL_ROOT}
native=${2:?usage: check-dist.sh DIST_DIR BUILD_NATIVE_DIR INSTALL_ROOT}
installed=${3:?usage: check-dist.sh DIST_DIR BUILD_NATIVE_DIR INSTALL_ROOT}
dist=$(cd "$dist" && pwd) || exit 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(dirname "$here")
passed=0
failed=0

pass() { echo "ok   $*"; passed=$((passed + 1)); }
fail() { echo "FAIL $*"; failed=$((failed + 1)); }
expect() { # description command...
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}

# Inside the build tree, which lies inside the git checkout: an unpacked source archive must still
# report the plain version there.
work=$(mktemp -d "$(cd "$native/.." && pwd)/check-dist.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT

version=$("$native/cli/kavo-upload" --version | sed -n 's/^kavo-upload //p')
plain=$(sed -n 's/^project(kavo-loader VERSION \([0-9.]*\) .*/\1/p' "$source_dir/CMakeLists.txt")
echo "version $version (project $plain)"
deb=$dist/kavo-loader_${version//-/.}_amd64.deb
zip=$dist/kavo-loader-$version-win32.zip
tarball=$dist/kavo-loader-$version.tar.gz
for archive in "$deb" "$zip" "$tarball"; do
    expect "$(basename "$archive") is there" test -s "$archive"
done

# --- The Debian package, unpacked as dpkg would install it.
root=$work/deb
dpkg-deb -x "$deb" "$root"
expect "the packaged kavo-upload reports $version" \
    test "$("$root/usr/bin/kavo-upload" --version)" = "kavo-upload $version"
expect "the packaged kavo-board-sim reports $version" \
    test "$("$root/usr/bin/kavo-board-sim" --version)" = "kavo-board-sim $version"
expect "an upload with the packaged programs" "$here/demo.sh" "$root/usr/bin"
expect "make install puts exactly the .deb's files in place" diff -r "$root" "$installed"

# Every exit status a program's --help lists also stands in the man page's EXIT STATUS section.
exit_codes_of_help() {
    "$1" --help | sed -n '/^[Ee]xit status/,/^$/s/^ *\([0-9]\{1,3\}\)  .*/\1/p' | sort -u
}
exit_codes_of_page() {
    sed -n '/^EXIT STATUS/,/^[A-Z]/s/^ *\([0-9]\{1,3\}\)  .*/\1/p' <<<"$1" | sort -u
}
for program in kavo-upload kavo-board-sim; do
    page=$root/usr/share/man/man1/$program.1.gz
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    expect "$program.1 renders without warnings${warnings:+: $warnings}" test -z "$warnings"
    text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
    sections=$(grep -E '^(NAME|SYNOPSIS|DESCRIPTION|EXIT STATUS|EXAMPLES)$' <<<"$text" | tr '\n' ',')
    expect "$program.1 has NAME, SYNOPSIS, DESCRIPTION, EXIT STATUS and EXAMPLES (has: $sections)" \
        test "$(tr -cd , <<<"$sections")" = ,,,,,
    missing=$(comm -23 <(exit_codes_of_help "$root/usr/bin/$program") <(exit_codes_of_page "$text") | tr '\n' ' ')
    expect "$program.1 lists every exit status of --help${missing:+ (missing: $missing)}" test -z "$missing"
done
upload_page=$(MANWIDTH=80 man -l "$root/usr/share/man/man1/kavo-upload.1.gz" 2>/dev/null)
expect "kavo-upload.1 has ENVIRONMENT naming KAVO_PORT, and FILES" \
    bash -c 'grep -qx ENVIRONMENT <<<"$1" && grep -q KAVO_PORT <<<"$1" && grep -qx FILES <<<"$1"' _ "$upload_page"
# The installed README shows its pictures: each one it names is installed beside it.
readme=$root/usr/share/doc/kavo-loader/README.md
for picture in $(sed -n 's/^!\[[^]]*\](\([^)]*\))$/\1/p' "$readme"); do
    expect "the installed README's picture $picture is installed" test -f "$(dirname "$readme")/$picture"
done
if command -v lintian >/dev/null; then
    expect "lintian finds no errors" lintian --fail-on error "$deb"
else
    echo "skip lintian: not installed"
fi

# --- The Windows zip: one folder with the three programs and the README.
listing=$(cmake -E tar tf "$zip" | sort | tr '\n' ' ')
folder=kavo-loader-$version-win32
expected="$folder/README.txt $folder/kavo-loader.exe $folder/kavo-station.exe $folder/kavo-upload.exe "
expect "the zip holds $expected" test "$listing" = "$expected"
(cd "$work" && cmake -E tar xf "$zip")
expect "the zip's programs are the shipped product" "$here/check-product.sh" "$work/$folder" "$version"
readme=$work/$folder/README.txt
expect "README.txt has Windows line ends and names $version" \
    bash -c '! grep -q $'"'"'[^\r]$'"'"' "$1" && grep -qF "$2" "$1"' _ "$readme" "$version"
if [ "$("$here/wine.sh" --arch)" = i686 ]; then
    out=$("$here/wine.sh" "$work/$folder/kavo-upload.exe" --version | tr -d '\r')
    expect "the zip's kavo-upload.exe reports $version under Wine" test "$out" = "kavo-upload $version"
    "$here/wine.sh" --stop
else
    echo "skip the zip's kavo-upload.exe under Wine: this machine's Wine runs 64-bit programs only"
fi

# --- The source archive: every tracked file, no git and no build output; builds the plain version.
(cd "$work" && tar xzf "$tarball")
unpacked=$work/kavo-loader-$version
if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
    lost=$(cd "$source_dir" && git ls-files | while read -r file; do
        [ -e "$unpacked/$file" ] || echo "$file"
    done | head -5 | tr '\n' ' ')
    expect "the source archive has every tracked file${lost:+ (missing: $lost)}" test -z "$lost"
fi
expect "the source archive holds no .git and no build/" \
    test -d "$unpacked" -a -z "$(find "$unpacked" -maxdepth 1 \( -name .git -o -name build \))"
configured=$(cmake -S "$unpacked" -B "$work/source-build" -DKAVO_TESTS=OFF 2>&1 | sed -n 's/^-- kavo-loader version //p')
expect "a build from the source archive reports $plain (got '$configured')" test "$configured" = "$plain"

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
