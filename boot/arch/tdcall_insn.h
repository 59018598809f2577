/* The TDCALL instruction for assembly sources. Host tests call the
 * simulated trust-domain module instead (boot/arch/host/tdcall_trap.S),
 * which sees and may change every register as the instruction does. */
#pragma once

#if defined(BOOT_HOSTED)
#define TDCALL_INSN call arch_host_tdcall
#else
#define TDCALL_INSN .byte 0x66, 0x0f, 0x01, 0xcc
#endif
