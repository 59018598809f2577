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

// The host double of the 32-bit firmware call thunk.
extern "C" uint32_t firmware32_call_thunk(uint32_t function, uint64_t a0, uint64_t a1, uint64_t a2,
                                          uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6,
                                          uint64_t a7) {
  const uint64_t args[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
  if (arch::host().firmware32_call == nullptr) throw arch::halted{};
  return arch::host().firmware32_call(function, args);
}
