# TCP through the user-mode stack (tcp-peer.py runs orva in a network namespace): wget from
# a server on the host's loopback through 10.0.2.2, through a guest forward, and through the
# address translation from one on another host address; the emulator's own monitor port is
# refused; host clients fetch the guest's copy through a host forward and a -redir rule.
for i in 1 2 3 4 5 6 7 8 9 10; do [ -e /sys/class/net/eth0 ] && break; sleep 1; done
ip link set eth0 up
ip addr add 10.0.2.15/24 dev eth0
ip route add default via 10.0.2.2
for i in 1 2 3 4 5 6 7 8 9 10; do [ "$(cat /sys/class/net/eth0/carrier 2>/dev/null)" = 1 ] && break; sleep 1; done
echo "carrier: $(cat /sys/class/net/eth0/carrier)"
host=$(wget -q -O - http://10.0.2.2:8080/md5)
echo "host md5: $host"
check() {   # name url
  wget -q -O /tmp/got "$2" && [ -n "$host" ] && [ "$(md5sum </tmp/got | cut -d' ' -f1)" = "$host" ] &&
    echo "$1: md5 matches"
}
check loopback http://10.0.2.2:8080/file
check guestfwd http://10.0.2.100/file
check nat http://10.9.9.9:8080/file
out=$(wget -q -O - http://10.0.2.2:4444/ 2>&1)
case "$out" in *refused*) echo "monitor: refused" ;; *) echo "monitor: $out" ;; esac
# The host fetches our copy from ports 8000 (host forward) and 8001 (-redir).
nc -l -p 8000 </tmp/got >/dev/null &
nc -l -p 8001 </tmp/got >/dev/null &
for i in $(seq 1 60); do
  fetched=$(wget -q -O - http://10.0.2.2:8080/fetched 2>/dev/null) && break
  sleep 1
done
echo "$fetched" | grep -q "^5555 $host\$" && echo "hostfwd: md5 matches"
echo "$fetched" | grep -q "^5556 $host\$" && echo "redir: md5 matches"
