# The benchmark's TCP workload (bench/run): the guest serves 32 MiB with busybox nc on port 9000,
# which a host client reads through a host forward of the user-mode stack.
for i in 1 2 3 4 5 6 7 8 9 10; do [ -e /sys/class/net/eth0 ] && break; sleep 1; done
ip link set eth0 up
ip addr add 10.0.2.15/24 dev eth0
dd if=/dev/zero of=/tmp/tcp-data bs=1048576 count=32 2>/dev/null
nc -l -p 9000 </tmp/tcp-data >/dev/null &
# "ready" once the listener is up, so that the host never connects to a port nobody serves yet.
for i in $(seq 1 50); do netstat -ltn | grep -q ':9000 ' && break; sleep 0.1; done
echo "bench: tcp ready"
wait
echo "bench: tcp sent"
