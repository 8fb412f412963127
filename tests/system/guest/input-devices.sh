# What the guest kernel found of the keyboard controller, its PS/2 keyboard and mouse, and the
# parallel port. The mouse driver probes the extensions in the background: wait for its device.
for i in $(seq 50); do
  dmesg | grep -q 'input: .*PS/2' && break
  sleep 0.2
done
dmesg | grep -E 'i8042|serio|input: |parport'
