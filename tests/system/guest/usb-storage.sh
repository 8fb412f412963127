# A USB mass-storage device behind the UHCI controller, as usb-storage and sd_mod see it: the
# whole disk's md5, then 1 MiB of a known pattern written at 10 MiB and synced, which the host
# finds in the image after power-off with every other byte unchanged.
for i in $(seq 150); do [ -b /dev/sda ] && break; sleep 0.2; done
dmesg | grep -E '^(\[[ 0-9.]*\] )?(usb-storage [0-9.:-]+: USB Mass Storage device detected|scsi [0-9:]+: Direct-Access|sd [0-9:]+: \[sda\] [0-9]+ 512-byte)' |
  sed 's/^\[[ 0-9.]*\] //'
echo "disk md5: $(md5sum </dev/sda | cut -d' ' -f1)"
yes 'orva usb storage' | head -c 1048576 | dd of=/dev/sda bs=65536 seek=160 conv=notrunc,fsync 2>/dev/null || exit 1
echo "wrote 1 MiB at 10 MiB"
