# The kernel's watchdog driver (loaded with a 5 s timeout) fed through /dev/watchdog for longer
# than its timeout, then no more: orva's watchdog fires (the debug action prints on orva's side).
# The device stays open to the end, so the driver never stops it.
[ -c /dev/watchdog ] || { echo "no /dev/watchdog"; exit 1; }
echo "watchdog: $(cat /sys/class/watchdog/watchdog0/identity)"
exec 3>/dev/watchdog
for i in 1 2 3 4 5 6 7 8; do
  echo . >&3
  sleep 1
done
echo "fed for 8 s"
sleep 14
echo "stopped feeding 14 s ago"
