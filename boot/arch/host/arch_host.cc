#include "boot/arch/host/arch_host.h"

namespace arch {

static host_machine machine;

host_machine& host() { return machine; }
void host_reset() { machine = host_machine{}; }

}  // namespace arch

// Called by the TDCALL stand-in (tdcall_trap.S).
extern "C" void arch_host_tdcall_serve(arch::tdcall_registers* regs) {
  ++arch::host().tdcalls;
  if (arch::host().tdcall)
    arch::host().tdcall(regs);
  else
    regs->rax = ~0ull;
}
