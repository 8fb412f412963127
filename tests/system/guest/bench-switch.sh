# The benchmark's process-switch workload (bench/run): a ping-pong of one short line at a time
# between two shells over two named pipes (each line a write, a wake-up of the other process and
# a switch of address space), then a shell loop that forks and runs a command each round. It
# runs in the guest and natively with the same busybox binary (BUSYBOX, WORK_DIR); the host
# times the lines it prints.
bb=${BUSYBOX:-busybox}
rounds=${PINGPONG_ROUNDS:-20000}
forks=${FORK_ROUNDS:-2000}
cd "${WORK_DIR:-/tmp}" || exit 1
$bb rm -f ping pong
$bb mkfifo ping pong
# The echo side: every line read from ping goes back on pong.
$bb sh -c 'while read -r line; do echo "$line"; done <ping >pong' &
exec 3>ping 4<pong
echo "bench: pingpong start"
i=0 last=
while [ $i -lt "$rounds" ]; do
  echo $i >&3
  read -r last <&4
  i=$((i + 1))
done
exec 3>&- 4<&-
wait
echo "bench: pingpong $last"
echo "bench: fork start"
i=0
while [ $i -lt "$forks" ]; do
  $bb true
  i=$((i + 1))
done
echo "bench: fork $i"
$bb rm -f ping pong
