# The user-mode stack's services seen by a real guest (user-peer.py on the host): udhcpc gets the
# first lease with the stack as router and name server, pings of the stack's address (also ones
# fragmented both ways), a name looked up through 10.0.2.3, a file and a tool fetched by TFTP, and
# a datagram from a host client through a UDP host forward. With orva.restricted only DHCP is
# answered: the lease comes without a router.
for i in 1 2 3 4 5 6 7 8 9 10; do [ -e /sys/class/net/eth0 ] && break; sleep 1; done
echo "driver: $(basename "$(readlink /sys/class/net/eth0/device/driver)")"
ip link set eth0 up
for i in 1 2 3 4 5 6 7 8 9 10; do [ "$(cat /sys/class/net/eth0/carrier 2>/dev/null)" = 1 ] && break; sleep 1; done
cat >/tmp/dhcp.sh <<'EOF'
#!/bin/sh
[ "$1" = bound ] || exit 0
echo "lease: $ip/$subnet router ${router:-none} dns ${dns:-none}" >/tmp/lease
ip addr add "$ip/24" dev "$interface"
[ -n "$router" ] && ip route add default via "$router"
exit 0
EOF
chmod +x /tmp/dhcp.sh
udhcpc -i eth0 -s /tmp/dhcp.sh -q -n -t 5 -T 2 >/tmp/udhcpc.log 2>&1 || { echo "udhcpc failed:"; cat /tmp/udhcpc.log; }
cat /tmp/lease
grep -q orva.restricted /proc/cmdline && exit 0

ping -c 2 -W 5 10.0.2.2 >/dev/null && echo "ping: answered"
ping -c 2 -W 5 -s 3000 10.0.2.2 >/dev/null && echo "large ping: answered"
nslookup orva-test.example 10.0.2.3 >/tmp/ns.log 2>&1
grep -q "^Address: 10.9.8.7" /tmp/ns.log && echo "nslookup: 10.9.8.7" || cat /tmp/ns.log
cd /tmp
tftp -g -r blob.md5 10.0.2.2 && tftp -g -r blob 10.0.2.2 && \
  [ "$(md5sum <blob | cut -d' ' -f1)" = "$(cat blob.md5)" ] && echo "tftp md5 matches ($(wc -c <blob) bytes)"
tftp -g -r udprecv 10.0.2.2 && chmod +x udprecv && timeout 60 ./udprecv 5600
