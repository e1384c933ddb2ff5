#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds the Debian package, then runs every
# program from both places: --version must print its name and the project's version,
# --help must succeed, and the viewers must find the helper installed beside them.
#   check-install.sh BUILD_DIR VERSION PROGRAM...
set -euo pipefail
build=$1 version=$2
shift 2
programs=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check_programs() { # bin folder, what it is
  local bin=$1 what=$2
  for p in "${programs[@]}"; do
    [ -x "$bin/$p" ] || { echo "$what: $p is not in $bin" >&2; exit 1; }
    out=$("$bin/$p" --version </dev/null)
    [ "$out" = "$p $version" ] || { echo "$what: '$p --version' said '$out', not '$p $version'" >&2; exit 1; }
    "$bin/$p" --help </dev/null >/dev/null || { echo "$what: '$p --help' failed" >&2; exit 1; }
  done
  # The viewer starts the helper it finds beside itself: a ping through it is answered.
  if [ -x "$bin/vivodo-view" ]; then
    out=$(printf '%s\n' '{"t":"ping","c":"installed"}' |
      env -u DISPLAY VANTLE_SCREEN_TEST_SOURCE=1 "$bin/vivodo-view" --test --forward --out "$work/view-$what" 2>&1) ||
      { echo "$what: vivodo-view with the installed helper failed: $out" >&2; exit 1; }
  fi
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
check_programs "$work/prefix/bin" install

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/deb" >/dev/null
deb=$(ls "$work"/deb/*.deb)
# Not grep -q: it stops reading at the match, and dpkg-deb's write into the closed pipe then
# fails the pipeline (pipefail) although the version is right.
dpkg-deb --info "$deb" | grep "Version: $version" >/dev/null || { echo "package: not version $version" >&2; exit 1; }
dpkg-deb -x "$deb" "$work/root"
check_programs "$work/root/usr/bin" package
echo "installed and packaged: ${programs[*]}"
