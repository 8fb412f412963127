# The default network, made when no network option is given: the board's e1000 on a user-mode
# stack. The stack answers pings of its own address, also ones too large for one frame (it
# reassembles them and answers in fragments).
for i in 1 2 3 4 5 6 7 8 9 10; do [ -e /sys/class/net/eth0 ] && break; sleep 1; done
echo "driver: $(basename "$(readlink /sys/class/net/eth0/device/driver)")"
ip link set eth0 up
ip addr add 10.0.2.15/24 dev eth0
for i in 1 2 3 4 5 6 7 8 9 10; do [ "$(cat /sys/class/net/eth0/carrier 2>/dev/null)" = 1 ] && break; sleep 1; done
echo "carrier: $(cat /sys/class/net/eth0/carrier)"
ping -c 3 -W 5 10.0.2.2 >/dev/null && echo "ping: answered"
ping -c 2 -W 5 -s 3000 10.0.2.2 >/dev/null && echo "large ping: answered"
echo "host mac: $(ip neigh show 10.0.2.2 | grep -o '52:55:0a:00:02:02')"
