// Every privileged operation the wrapper performs, in one place. The image
// gets the inline-asm forms (x86/), host tests get recording doubles (host/).
#pragma once

#include <stdint.h>

#if defined(BOOT_HOSTED)
#include "boot/arch/host/arch_host.h"
#else
#include "boot/arch/x86/arch_x86.h"
#endif
