# The disk benchmarks' guest half (bench/run): the whole of /dev/DISK (orva.disk=, vda by default)
# read, read again with O_DIRECT (the device's requests without the guest's page cache) and then
# written with dd, each between two lines the host times.
disk=vda
for arg in $(cat /proc/cmdline); do
  case "$arg" in orva.disk=*) disk=${arg#orva.disk=} ;; esac
done
for i in 1 2 3 4 5 6 7 8 9 10; do [ -b /dev/$disk ] && break; sleep 1; done
mib=$(($(cat /sys/block/$disk/size) / 2048))
echo "bench: disk read start"
dd if=/dev/$disk of=/dev/null bs=1M count=$mib 2>/dev/null
echo "bench: disk read done"
echo "bench: disk direct read start"
dd if=/dev/$disk of=/dev/null bs=1M count=$mib iflag=direct 2>/dev/null
echo "bench: disk direct read done"
echo "bench: disk write start"
dd if=/dev/zero of=/dev/$disk bs=1M count=$mib conv=fsync 2>/dev/null
echo "bench: disk write done"
