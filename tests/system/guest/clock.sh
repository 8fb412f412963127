# The kernel's clock against the RTC, which follows the host's time: how far the clock leads the
# RTC at an edge of the RTC's seconds (the middle of three readings, as a stop of the host between
# the edge and the reading shows in one), before and after seconds of work and of sleep. The edge
# is waited for idle, in steps of 20 ms: time the host takes from busy guest code is paid back
# slowly, and what is owed is paid back while the guest idles, at most three quarters of each
# second it sleeps, so the sleep is several times the work (on a loaded host a second of work can
# owe two).
rtc=/sys/class/rtc/rtc0/since_epoch
lead() {
  read s <$rtc
  n=$s
  while [ "$n" = "$s" ]; do sleep 0.02; read n <$rtc; done
  t=$(adjtimex | awk '/tv_sec/ { s = $2 } /tv_usec/ { u = $2 } END { printf "%d%03d", s, u / 1000 }')
  echo $(( t - n * 1000 ))
}
middle_lead() {
  printf '%s\n' "$(lead)" "$(lead)" "$(lead)" | sort -n | sed -n 2p
}
read s <$rtc || exit 1
echo "rtc: $(cat /sys/class/rtc/rtc0/name)"
a=$(middle_lead)
end=$(( $(date +%s) + 2 ))
while [ "$(date +%s)" -lt $end ]; do :; done
sleep 6
b=$(middle_lead)
d=$(( b - a ))
echo "clock lead before: $a ms, after: $b ms"
# Time the host took before the kernel set its clock from the RTC is paid back too, so the clock
# may gain on the RTC by that; it must not fall behind.
[ $d -ge -500 ] && echo "clock kept up with the RTC" || echo "clock fell behind the RTC by $(( -d )) ms"
