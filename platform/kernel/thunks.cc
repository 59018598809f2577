// The indirect-branch and return thunks modules branch through. Each
// register thunk is a return-trampoline: the call's return address is
// replaced by the target, so the branch is made by a return that
// speculation cannot steer elsewhere. The entry hook does nothing here: a
// kernel proper that traces would patch the call sites instead.
#include "platform/kernel/svc.h"

#define KERNEL_REGISTER_THUNK(reg)                  \
  ".globl __x86_indirect_thunk_" #reg "\n"          \
  ".type __x86_indirect_thunk_" #reg ", @function\n" \
  "__x86_indirect_thunk_" #reg ":\n"                \
  "  call 1f\n"                                     \
  "2: pause\n"                                      \
  "  lfence\n"                                      \
  "  jmp 2b\n"                                      \
  "1: mov %" #reg ", (%rsp)\n"                      \
  "  ret\n"                                         \
  ".size __x86_indirect_thunk_" #reg ", . - __x86_indirect_thunk_" #reg "\n"

asm(".pushsection .text\n"
    ".p2align 4\n"
    KERNEL_REGISTER_THUNK(rax) KERNEL_REGISTER_THUNK(rbx) KERNEL_REGISTER_THUNK(rcx)
    KERNEL_REGISTER_THUNK(rdx) KERNEL_REGISTER_THUNK(rsi) KERNEL_REGISTER_THUNK(rdi)
    KERNEL_REGISTER_THUNK(rbp) KERNEL_REGISTER_THUNK(r8) KERNEL_REGISTER_THUNK(r9)
    KERNEL_REGISTER_THUNK(r10) KERNEL_REGISTER_THUNK(r11) KERNEL_REGISTER_THUNK(r12)
    KERNEL_REGISTER_THUNK(r13) KERNEL_REGISTER_THUNK(r14) KERNEL_REGISTER_THUNK(r15)
    ".globl __x86_return_thunk\n"
    ".type __x86_return_thunk, @function\n"
    "__x86_return_thunk:\n"
    "  ret\n"
    "  int3\n"
    ".size __x86_return_thunk, . - __x86_return_thunk\n"
    ".globl __fentry__\n"
    ".type __fentry__, @function\n"
    "__fentry__:\n"
    "  ret\n"
    ".size __fentry__, . - __fentry__\n"
    ".popsection\n");
