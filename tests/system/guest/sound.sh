# The sound card named by orva.sound= (sb16, es1370 or ac97) under its kernel driver and the OSS
# emulation: the initramfs's 1 kHz tone (8000 Hz unsigned 8-bit mono raw, what /dev/dsp plays
# without being set up) is written to /dev/dsp, and closing it waits until the card played it.
card=
for arg in $(cat /proc/cmdline); do
  case "$arg" in
    orva.sound=*) card=${arg#orva.sound=} ;;
  esac
done
case "$card" in
  sb16) modprobe snd-sb16 isapnp=0 port=0x220 irq=5 dma8=1 dma16=5 ;;
  es1370) modprobe snd-ens1370 ;;
  ac97) modprobe snd-intel8x0 ;;
  *) echo "sound: no card named by orva.sound="; exit 1 ;;
esac || exit 1
modprobe snd-pcm-oss || exit 1
[ -c /dev/dsp ] || { echo "sound: no /dev/dsp"; exit 1; }
echo "card: $(cat /proc/asound/card0/id)"
cat /tests/tone-1k.u8 >/dev/dsp || exit 1
echo "played: $(wc -c </tests/tone-1k.u8) bytes"
if dmesg | grep -i -E "time ?out|timed out"; then
  exit 1
fi
