// The x86 translator: guest instructions of one block into the code generator's ops.
#pragma once

// ---- translate.cpp ----
// Creates the code-generator globals over the CPU state and registers the run-time helpers;
// called once, by the first CPU creation.
void x86_translator_init();
