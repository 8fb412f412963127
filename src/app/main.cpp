// Program entry of orva: the start-up sequence and the main loop.
#include "app/startup.h"

int main(int argc, char **argv)
{
    return orva_main(argc, argv);
}
