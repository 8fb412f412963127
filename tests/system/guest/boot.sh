# The guest's first look at the machine it booted on: kernel, processors, memory, the console,
# and a sum computed by guest code.
echo "kernel: $(uname -s) $(uname -r) $(uname -m)"
echo "processors: $(grep -c '^processor' /proc/cpuinfo)"
grep -m1 '^model name' /proc/cpuinfo
awk '/^MemTotal/ { print "memory: " $2 " kB" }' /proc/meminfo
echo "console: $(cat /sys/class/tty/console/active)"
echo "sum: $(printf 'orva\n' | sha256sum)"
