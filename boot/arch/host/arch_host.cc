#include "boot/arch/host/arch_host.h"

namespace arch {

static host_machine machine;

host_machine& host() { return machine; }
void host_reset() { machine = host_machine{}; }

}  // namespace arch
