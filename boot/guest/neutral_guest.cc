// #VC handlers not built yet: should a #VC arrive, nothing can emulate it.
#include "boot/arch/arch.h"
#include "boot/guest/sev_calls.h"

extern "C" {
void vc_cpuid_only_handler(trap_register_frame*, uint64_t) { arch::halt_forever(); }
void vc_exception_dispatch(trap_register_frame*, uint64_t) { arch::halt_forever(); }
}
