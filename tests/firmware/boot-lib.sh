# Shared by the boot-order test scripts (sourced): a boot sector that powers the machine off, and
# run(), which boots orva once and checks its exit status and output. Needs $orva and $extra;
# a reset ends the run unless $no_reboot is set empty.

# off.bin: "Shutdown" written to the board's power-off port, then a halt.
make_off_bin() {
    python3 -c "
import sys
code = bytes([0xba, 0x00, 0x89]) + b''.join(bytes([0xb0, c, 0xee]) for c in b'Shutdown') + bytes([0xf4, 0xeb, 0xfd])
sys.stdout.buffer.write(code + bytes(510 - len(code)) + b'\x55\xaa')" > off.bin
}

failed=0
# run NAME EXPECTED-STATUS "REGEX..." -- ARGS...   (an underscore in a regex stands for a space)
run() {
    name=$1 status=$2 expect=$3
    shift 4
    set +e
    timeout 60 "$orva" -nodefaults -nographic -serial stdio ${no_reboot--no-reboot} -m 32 $extra "$@" > "$name.log" 2>&1
    got=$?
    set -e
    ok=1
    [ "$got" = "$status" ] || ok=0
    for re in $expect; do
        grep -Eq "$(echo "$re" | tr '_' ' ')" "$name.log" || ok=0
    done
    if [ $ok = 1 ]; then
        echo "PASS: $name"
    else
        echo "FAIL: $name (status $got, expected $status; wanted: $expect)"
        cat "$name.log"
        failed=1
    fi
}

# refuse NAME REGEX: the last run's log must not match.
refuse() {
    if grep -Eq "$(echo "$2" | tr '_' ' ')" "$1.log"; then
        echo "FAIL: $1 (output matches $2)"
        failed=1
    fi
}
