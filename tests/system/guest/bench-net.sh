# The network benchmark's guest half (bench/run), both directions through the user-mode stack:
# the guest fetches orva.url with busybox wget (between two lines the host times), then serves
# orva.mib MiB with busybox httpd on port 9000 for a host client that comes in through a host
# forward, until that client connects to port 9001 to say it is done.
for i in 1 2 3 4 5 6 7 8 9 10; do [ -e /sys/class/net/eth0 ] && break; sleep 1; done
url= mib=32
for arg in $(cat /proc/cmdline); do
  case "$arg" in
    orva.url=*) url=${arg#orva.url=} ;;
    orva.mib=*) mib=${arg#orva.mib=} ;;
  esac
done
ip link set eth0 up
ip addr add 10.0.2.15/24 dev eth0
for i in $(seq 1 50); do [ "$(cat /sys/class/net/eth0/carrier 2>/dev/null)" = 1 ] && break; sleep 0.1; done
mkdir -p /tmp/www
dd if=/dev/urandom of=/tmp/www/data bs=1048576 count=$mib 2>/dev/null
echo "bench: net serve md5 $(md5sum </tmp/www/data | cut -d' ' -f1)"
echo "bench: net fetch start"
wget -q -O /dev/null "$url" && echo "bench: net fetch done"
httpd -p 9000 -h /tmp/www
for i in $(seq 1 50); do netstat -ltn | grep -q ':9000 ' && break; sleep 0.1; done
echo "bench: net serve ready"
nc -l -p 9001 >/dev/null
echo "bench: net serve done"
