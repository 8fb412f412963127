# PCI hot-plug seen by the kernel's ACPI hot-plug driver. The host (hotplug-peer.py) acts on each
# line sent on hvc0 and answers when done, one change at a time: "ready" gets a virtio disk, whose
# md5 goes back for the host to compare with the image's and gets an e1000 card; then pci_del
# removes the disk and the card in turn.
dmesg -n 1   # the kernel's hot-plug messages would land inside the script's lines
for i in 1 2 3 4 5 6 7 8 9 10; do [ -c /dev/hvc0 ] && break; sleep 1; done
exec 3<>/dev/hvc0
stty -echo <&3 2>/dev/null
ifaces() { ls /sys/class/net | grep -v '^lo$' | tr '\n' ' '; }
ask() { echo "$1" >&3; read -r line <&3; echo "host: $line"; }
wait_for() { for i in $(seq 1 100); do eval "$1" && return 0; sleep 0.1; done; return 1; }
echo "interfaces before: $(ifaces)"
ask ready
wait_for '[ -b /dev/vda ]'
ask "md5 $(md5sum /dev/vda | cut -d' ' -f1)"
wait_for '[ -n "$(ifaces)" ]'
echo "interfaces after pci_add: $(ifaces)"
ask "card seen"
wait_for '[ ! -b /dev/vda ]'
echo "vda after pci_del: $([ -b /dev/vda ] && echo present || echo gone)"
ask "disk gone"
wait_for '[ -z "$(ifaces)" ]'
echo "interfaces after pci_del: $(ifaces)"
