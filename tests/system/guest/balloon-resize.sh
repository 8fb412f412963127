# The virtio balloon driven from the monitor (balloon-peer.py, on hvc0): the host inflates it to
# leave 96 MB of the 128 MB, then deflates it; after each step the guest's MemTotal is measured.
for i in 1 2 3 4 5 6 7 8 9 10; do [ -c /dev/hvc0 ] && break; sleep 1; done
for i in 1 2 3 4 5; do ls /sys/bus/virtio/drivers/virtio_balloon/ 2>/dev/null | grep -q virtio && break; sleep 1; done
exec 3<>/dev/hvc0
stty -echo <&3 2>/dev/null
total() { sed -n 's/^MemTotal: *\([0-9]*\) kB$/\1/p' /proc/meminfo; }
ask() { echo "$1" >&3; read -r line <&3; echo "host: $line"; }
before=$(total)
ask "ready"
inflated=$(total)
echo "taken by the balloon: $(( (before - inflated) / 1024 )) MB"
ask "measured"
after=$(total)
echo "given back: $(( (after - inflated) / 1024 )) MB"
echo "memory after: $([ "$after" = "$before" ] && echo as before || echo "$after kB, not $before")"
