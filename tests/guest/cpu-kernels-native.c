/* The CPU self-test's instruction kernels run natively: the host CPU's lines, which the stored
   expected output of the guest program must contain for every mode it runs the kernels in. */
#include <stdio.h>
#include "cpu-kernels.h"

int main(void)
{
    static struct kernel_out out;
    cpu_kernels(&out);
    fwrite(out.buf, 1, out.len, stdout);
    return 0;
}
