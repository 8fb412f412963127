# net-transfer for an 8255x variant whose driver insists on loading microcode (the 82551): the
# card runs none, so an image of zeros with the file's size (134 words and three offset bytes)
# stands in for it before the interface comes up.
mkdir -p /lib/firmware/e100
head -c 539 /dev/zero >/lib/firmware/e100/d102e_ucode.bin
. /tests/net-transfer.sh
