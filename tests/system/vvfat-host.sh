#!/usr/bin/env bash
# Around the vvfat system tests: makes the shared directory the guest mounts, runs the test's
# command, then checks that the guest's new file and directory reached the host and that the file
# it removed left it; with --unchanged, that the host directory is as it was made.
# Usage: vvfat-host.sh WORK_DIR [--unchanged] -- command...
set -euo pipefail
work=$1
shift
unchanged=
[ "${1:-}" = "--unchanged" ] && { unchanged=1; shift; }
[ "${1:-}" = "--" ] && shift
shared=$work/shared
rm -rf "$shared"
mkdir -p "$shared/docs"
echo "from the host" >"$shared/hello.txt"
echo "remove me" >"$shared/docs/old.txt"
listing() { (cd "$shared" && find . | sort && cat hello.txt docs/old.txt); }
before=$(listing)
"$@"
fail() { echo "FAIL: $*"; exit 1; }
if [ -n "$unchanged" ]; then
  [ "$(listing)" = "$before" ] || fail "the shared directory changed: $(listing)"
  echo "vvfat-host: the shared directory is unchanged"
  exit 0
fi
[ "$(cat "$shared/guest.txt" 2>/dev/null)" = "written in the guest" ] || fail "guest.txt is not on the host"
[ -d "$shared/gdir" ] || fail "the guest's directory gdir is not on the host"
[ "$(cat "$shared/gdir/inner.txt" 2>/dev/null)" = "inner" ] || fail "gdir/inner.txt is not on the host"
[ ! -e "$shared/docs/old.txt" ] || fail "docs/old.txt, removed by the guest, is still on the host"
[ "$(cat "$shared/hello.txt")" = "from the host" ] || fail "hello.txt changed"
echo "vvfat-host: the guest's changes are in the shared directory"
