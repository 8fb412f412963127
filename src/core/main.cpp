// Program entry of orva.
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        const char *opt = argv[i];
        if (opt[0] == '-' && opt[1] == '-')
            opt++;
        if (!strcmp(opt, "-version")) {
            printf("ORVA PC emulator version " ORVA_VERSION "\n");
            return 0;
        }
    }
    fprintf(stderr, "orva: the start-up sequence is not built yet; only -version is understood\n");
    return 1;
}
