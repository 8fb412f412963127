# The benchmark's busybox workload (bench/run): 16 MiB made by busybox, then sha256sum and
# gzip | md5sum over it. It runs in the guest and natively on the host with the same busybox
# binary (BUSYBOX, WORK_DIR); the host times the lines it prints.
bb=${BUSYBOX:-busybox}
cd "${WORK_DIR:-/tmp}" || exit 1
$bb seq 1 2500000 | $bb head -c 16777216 >bench-data
echo "bench: data $($bb wc -c <bench-data) bytes"
echo "bench: sha256 start"
echo "bench: sha256 $($bb sha256sum bench-data | $bb cut -d' ' -f1)"
echo "bench: gzip start"
echo "bench: gzip-md5 $($bb gzip -c bench-data | $bb md5sum | $bb cut -d' ' -f1)"
$bb rm bench-data
