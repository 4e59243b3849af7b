#!/usr/bin/env bash
# Installs the build into a scratch root and checks what lands there: the files, the launcher, the AppStream entry, the manual page.
set -uo pipefail
build=$1 here=$(cd "$(dirname "$0")" && pwd) version=$2
for tool in desktop-file-validate appstreamcli groff; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
stage=$build/tests/package/stage
rm -rf "$stage"
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null || { echo "FAIL: cmake --install"; exit 1; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Exactly the expected files, nothing missing and nothing else.
if ! diff -u "$here/expected-files.txt" <(cd "$stage" && find . -type f -printf '%P\n' | LC_ALL=C sort); then
    fail "installed files differ from expected-files.txt (- expected, + installed)"
fi
[ -x "$stage/usr/bin/pemla" ] || fail "usr/bin/pemla is not executable"
got=$("$stage/usr/bin/pemla" --version) || fail "installed pemla --version failed"
[ "$got" = "pemla $version" ] || fail "installed pemla --version says '$got', not 'pemla $version'"

desktop=$stage/usr/share/applications/pemla.desktop
echo "== desktop-file-validate"
desktop-file-validate "$desktop" || fail "desktop-file-validate"
[ -z "$(desktop-file-validate "$desktop")" ] || fail "desktop-file-validate has remarks"
for line in 'Type=Application' 'Name=Pemla' 'Exec=pemla' 'Icon=pemla' 'Terminal=false'; do
    grep -qx "$line" "$desktop" || fail "pemla.desktop lacks '$line'"
done
grep -q '^Comment=..*' "$desktop" || fail "pemla.desktop has no Comment"
grep -q '^GenericName=..*' "$desktop" || fail "pemla.desktop has no GenericName"
grep -q '^Keywords=..*;$' "$desktop" || fail "pemla.desktop has no Keywords"
# The icon the launcher names is in the theme at every size.
for size in 16 22 24 32 48 64 128 256; do
    [ -s "$stage/usr/share/icons/hicolor/${size}x$size/apps/pemla.png" ] || fail "no ${size}x$size icon"
done

metainfo=$stage/usr/share/metainfo/fi.pemla.Pemla.metainfo.xml
echo "== appstreamcli validate --no-net"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
grep -q '<launchable type="desktop-id">pemla.desktop</launchable>' "$metainfo" ||
    fail "the metainfo does not launch pemla.desktop"
grep -q '<binary>pemla</binary>' "$metainfo" || fail "the metainfo does not provide the binary pemla"
for lang in '' ' xml:lang="en"'; do
    grep -q "<summary$lang>" "$metainfo" || fail "the metainfo has no summary$lang"
    grep -q "<p$lang>" "$metainfo" || fail "the metainfo has no description$lang"
done

man=$stage/usr/share/man/man1/pemla.1
echo "== groff -man -ww -z"
warnings=$(groff -man -ww -z "$man" 2>&1)
[ -z "$warnings" ] || fail "groff warns about the manual page: $warnings"
grep -q '@PROJECT_VERSION@' "$man" && fail "the manual page still holds @PROJECT_VERSION@"
grep -q "\"Pemla $version\"" "$man" || fail "the manual page does not name version $version"
rendered=$(MANWIDTH=200 groff -man -Tutf8 -P-cbou "$man" 2>/dev/null | sed 's/‐/-/g')
# Every option the program's own help lists is in the manual page.
options=$("$stage/usr/bin/pemla" --help | grep -oE -- '(^| )--?[a-z0-9-]+' | tr -d ' ' | sort -u)
[ -n "$options" ] || fail "pemla --help lists no options"
for option in $options; do
    grep -qE -- "(^|[^a-z0-9-])$option([^a-z0-9-]|$)" <<<"$rendered" || fail "the manual page lacks $option"
done
echo "options in --help: $(echo $options)"
for section in 'OPTIONS' 'FILES' 'EXIT STATUS'; do
    grep -qx "$section" <<<"$rendered" || fail "the manual page has no $section section"
done
grep -q 'pemla\.INI' <<<"$rendered" || fail "the manual page does not name the settings file"

[ "$failures" -eq 0 ] && echo "PASS" || { echo "$failures failure(s)"; exit 1; }
