# A debugger on the running kernel (gdb-linux.py drives it): the script names the addresses of
# the sethostname handler and of the end of the kernel's code (its read-only data, with the
# version banner, follows), then sets the host name from the first line
# typed (the debugger's breakpoint stops the kernel in that system call) and echoes the second.
grep -E ' (__ia32_sys_sethostname|_etext)$' /proc/kallsyms | sed 's/^/gdb-linux: symbol /'
echo "gdb-linux: ready"
read -r name
hostname "$name"
echo "gdb-linux: host name $(hostname)"
read -r line
echo "gdb-linux: still answering: $line"
