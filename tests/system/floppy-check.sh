#!/usr/bin/env bash
# After the floppy system test: what the guest read (its md5 lines on standard input) against the
# image file, and the sector it wrote at the end of the medium. Argument: the image.
set -euo pipefail
img=$1
out=$(cat)
fail() { echo "FAIL: $*"; exit 1; }
fd0=$(sed -n 's/^fd0 md5: \([0-9a-f]*\)$/\1/p' <<<"$out")
file=$(sed -n 's/^file md5: \([0-9a-f]*\)$/\1/p' <<<"$out")
[ -n "$fd0" ] && [ -n "$file" ] || fail "no md5 lines in the script's output"
sector=$(mktemp)
trap 'rm -f "$sector"' EXIT
{ echo "written by the guest through /dev/fd0"; } >"$sector"
truncate -s 512 "$sector"
cmp <(dd if="$img" bs=512 skip=2879 count=1 2>/dev/null) "$sector" || fail "the guest's sector is not in the image"
# The medium as the guest read it: the last sector was still zero then (mkfs.fat leaves the data
# area zero and the files do not reach the end).
before=$({ head -c $((2879 * 512)) "$img"; head -c 512 /dev/zero; } | md5sum | cut -d' ' -f1)
[ "$before" = "$fd0" ] || fail "/dev/fd0 read with md5 $fd0, the image holds $before"
host=$(mtype -i "$img" ::ORVA.TXT | md5sum | cut -d' ' -f1)
[ "$host" = "$file" ] || fail "ORVA.TXT read with md5 $file through vfat, mtype gives $host"
echo "floppy-check: /dev/fd0 and ORVA.TXT match the image, the written sector is in it"
