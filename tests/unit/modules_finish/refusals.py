#!/usr/bin/env python3
"""Each case: a small object in assembly, the reason modfinish must give.
A refused object leaves no module file behind."""
import os
import subprocess
import sys

CASES = [
    ("return thunk called",
     "f: call __x86_return_thunk\n",
     "return thunk called rather than jumped to: __x86_return_thunk at .text+0x1"),
    ("register thunk reached by a data reference",
     "f: lea __x86_indirect_thunk_rax(%rip), %rax\n jmp __x86_return_thunk\n",
     "thunk referenced other than by a branch: __x86_indirect_thunk_rax at .text+0x3"),
    ("entry hook loaded rather than called",
     "f: mov __fentry__@GOTPCREL(%rip), %rax\n jmp __x86_return_thunk\n",
     "entry hook call of unknown form at .text+0x3"),
    ("entry hook referenced from data",
     "f: jmp __x86_return_thunk\n.data\n.quad __fentry__\n",
     "entry hook referenced outside code at .data+0x0"),
    ("call-frame instruction it does not know",
     "f: .cfi_startproc\n push %rbx\n .cfi_escape 0x2e, 0x10\n pop %rbx\n"
     " jmp __x86_return_thunk\n .cfi_endproc\n",
     "call-frame instruction 0x2e not understood"),
    ("frame address in a register it cannot follow",
     "f: .cfi_startproc\n .cfi_def_cfa %rbx, 8\n jmp __x86_return_thunk\n .cfi_endproc\n",
     "frame address in register 3"),
    ("restore without remember",
     "f: .cfi_startproc\n .cfi_escape 0x0b\n jmp __x86_return_thunk\n .cfi_endproc\n",
     "restore_state without remember_state"),
]


def main():
    modfinish, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    failures = []
    for n, (what, code, reason) in enumerate(CASES):
        src = os.path.join(work, f"case{n}.s")
        obj = os.path.join(work, f"case{n}.o")
        out = os.path.join(work, f"case{n}.module")
        if os.path.exists(out):
            os.remove(out)
        with open(src, "w") as f:
            f.write(".text\n.globl f\n.type f, @function\n" + code)
        subprocess.run(["as", "--64", "-o", obj, src], check=True)
        r = subprocess.run([modfinish, "--name", "m", "--out", out, obj],
                           capture_output=True, text=True)
        if r.returncode != 1 or reason not in r.stderr:
            failures.append(f"{what}: exit {r.returncode}, said {r.stderr.strip()!r}, wanted {reason!r}")
        if os.path.exists(out):
            failures.append(f"{what}: left a module file")
        if any(name.startswith(f"case{n}.module") for name in os.listdir(work)):
            failures.append(f"{what}: left {sorted(os.listdir(work))}")
    for line in failures:
        print(line)
    print(f"{len(CASES) - len(failures)} of {len(CASES)} cases refused as they should be")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
