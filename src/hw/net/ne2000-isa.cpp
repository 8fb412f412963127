// The ISA NE2000 card's creator, which refuses until the card is built.
#include "hw/net/ne2000-isa.h"

#include <cstdio>
#include <cstdlib>

void ne2k_isa_create(uint32_t, int, LegacyNicSlot *)
{
    fprintf(stderr, "orva: the ISA NE2000 card (ne2k_isa) is not built yet\n");
    exit(1);
}
