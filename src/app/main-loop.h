// The main loop: a CPU pass over the runnable CPUs in turn, then one event-loop pass with the
// timeout the CPUs allow, until a served request ends it; under -icount each CPU run gets an
// instruction budget that reaches the next timer deadline.
#pragma once

struct X86CPUState;

// main-loop.cpp
// The CPU the CPU pass chose last; the event-loop pass asks whether it steps with timers off.
extern X86CPUState *main_loop_selected_cpu;
void main_loop();
// The event-loop pass's timeout in milliseconds after a CPU pass.
int main_loop_timeout();
