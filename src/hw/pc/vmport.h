// The VMware backdoor: port 0x5658 (32-bit IN and OUT only), a command in ECX chosen with the
// magic value in EAX, and a table of 44 command slots whose handlers read and write the
// executing CPU's registers. Version (10) and RAM size (20) are built in.
#pragma once

#include <cstdint>

constexpr uint32_t VMPORT_PORT = 0x5658;
constexpr uint32_t VMPORT_MAGIC = 0x564d5868;
constexpr int VMPORT_ENTRIES = 44;

enum : int { VMPORT_CMD_GETVERSION = 10, VMPORT_CMD_GETRAMSIZE = 20 };

// A command's handler: the value the IN returns (the OUT stores it into EAX).
using VMPortReadFn = uint32_t (*)(void *opaque, uint32_t port);

// ---- vmport.cpp ----
void vmport_create();
// A command above 43 is ignored.
void vmport_register_command(int command, VMPortReadFn handler, void *opaque);
