#!/usr/bin/env bash
# check_install.sh BUILD_DIR [ROOT]: checks what the install rules install, as a person's desktop
# reads it. Without ROOT, installs BUILD_DIR into a temporary root under the prefix /usr, as the
# Debian package does; with ROOT, checks a root that holds an installation already (the unpacked
# package). Checks: the exact list of files, the launcher entry (desktop-file-validate, and the
# values a desktop acts on), the AppStream metadata (appstreamcli validate), the icons' sizes, and
# the package's documents (a machine-readable copyright file, a changelog dpkg reads, of the
# project's version).
set -euo pipefail

build=$1
root=${2:-}
id=app.quorin.kestrow.desktop
doc=usr/share/doc/quorin-kestrow
failed=0
fail() {
  echo "check-install: $*" >&2
  failed=1
}

if [ -z "$root" ]; then
  root=$(mktemp -d)
  trap 'rm -rf "$root"' EXIT
  DESTDIR="$root" cmake --install "$build" --prefix /usr >/dev/null
fi

sizes="16 24 32 48 64 128 256 512"
expected=$(
  {
    echo "usr/bin/quorin-kestrow"
    echo "usr/share/applications/$id.desktop"
    for size in $sizes; do echo "usr/share/icons/hicolor/${size}x${size}/apps/$id.png"; done
    echo "usr/share/icons/hicolor/scalable/apps/$id.svg"
    echo "usr/share/metainfo/$id.metainfo.xml"
    echo "$doc/copyright"
    echo "$doc/changelog.gz"
  } | sort
)
installed=$(cd "$root" && find . -type f -not -path './DEBIAN/*' | sed 's|^\./||' | sort)
if [ "$installed" != "$expected" ]; then
  fail "installed files differ from the expected list:"
  diff <(echo "$expected") <(echo "$installed") >&2 || true
fi

[ -x "$root/usr/bin/quorin-kestrow" ] || fail "the program is not executable"

entry=$root/usr/share/applications/$id.desktop
if ! report=$(desktop-file-validate "$entry" 2>&1) || [ -n "$report" ]; then
  fail "desktop-file-validate: $report"
fi
value() { sed -n "s/^$1=//p" "$entry"; }
[ "$(value Exec)" = "/usr/bin/quorin-kestrow %u" ] || fail "Exec is \"$(value Exec)\""
[ "$(value MimeType)" = "x-scheme-handler/quorin-kestrow;" ] || fail "MimeType is \"$(value MimeType)\""
# One application id: the entry's file name, its icon, and the window class launchers match.
[ "$(value Icon)" = "$id" ] || fail "Icon is \"$(value Icon)\""
[ "$(value StartupWMClass)" = "$id" ] || fail "StartupWMClass is \"$(value StartupWMClass)\""

metainfo=$root/usr/share/metainfo/$id.metainfo.xml
if ! report=$(appstreamcli validate --no-net --pedantic "$metainfo" 2>&1); then
  fail "appstreamcli validate: $report"
fi

for size in $sizes; do
  icon=$root/usr/share/icons/hicolor/${size}x${size}/apps/$id.png
  file -b "$icon" | grep -q "^PNG image data, $size x $size," || fail "$icon: $(file -b "$icon")"
done

copyright_format=https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
[ "$(head -n 1 "$root/$doc/copyright" 2>/dev/null)" = "Format: $copyright_format" ] ||
  fail "the copyright file is not in the machine-readable format"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
if ! changelog=$(zcat "$root/$doc/changelog.gz" | dpkg-parsechangelog -l - -S Version 2>&1); then
  fail "dpkg-parsechangelog: $changelog"
elif [ "$changelog" != "$version" ]; then
  fail "the changelog's version is \"$changelog\", not the project's \"$version\""
fi

if [ $failed -ne 0 ]; then
  exit 1
fi
echo "check-install: $(echo "$installed" | wc -l) files installed as expected; the launcher entry and the metadata validate"
