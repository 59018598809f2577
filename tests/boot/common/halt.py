"""Proof that a guest stopped for good at one of the image's own halt
instructions: text on the console and a time-out show only that nothing more
happened, a vCPU spinning anywhere passes those too. Over QMP the vCPU must be
in the halted state, its instruction pointer right behind a HLT of the named
function, and (where the code has turned them off) interrupts off."""
import re
import subprocess
import time


def halt_instructions(elf, symbol, machine=None):
    """Link addresses of the HLT instructions inside SYMBOL of ELF.
    machine: objdump's -m value for code that is not the file's default
    (i8086 for real-mode code in a 32-bit file)."""
    cmd = ["objdump", "-d", "--disassemble=" + symbol] + (["-m", machine] if machine else []) + [elf]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    return [int(a, 16) for a in re.findall(r"^ *([0-9a-f]+):\s+f4\s+hlt\b", out, re.M)]


def halt_problems(regs, halts, interrupts_off):
    """What is wrong with REGS (qmp.Qmp.registers) for a vCPU that should sit
    behind one of the HLTs at the linear addresses HALTS; [] when nothing."""
    if not regs:
        return ["no registers read"]
    ip = regs.get("RIP", regs.get("EIP"))
    if ip is None or "CS.base" not in regs:
        return ["no instruction pointer or code segment in the registers"]
    pc = regs["CS.base"] + ip
    bad = []
    if regs.get("HLT") != 1:
        bad.append("the vCPU is not halted (at 0x%x)" % pc)
    if pc - 1 not in halts:
        bad.append("stopped behind 0x%x, not behind a halt at [%s]" % (pc - 1, ", ".join("0x%x" % h for h in halts)))
    if interrupts_off and regs.get("EFL", 0) & 0x200:
        bad.append("interrupts on at the halt")
    return bad


def prove_halt(monitor, halts, interrupts_off=True, samples=5, gap=0.2):
    """Stops the guest and reads its registers, up to SAMPLES times GAP
    seconds apart, until one reading shows the halt. With interrupts on an
    interrupt may wake the vCPU for a moment, so one bad reading alone proves
    nothing; with them off the first reading decides. Returns the problems
    of every reading ([] when the halt is proven) and the registers of the
    last one. The guest is left stopped."""
    seen, regs = ([] if halts else ["no HLT instruction in the halt function"]), {}
    for i in range(samples if not interrupts_off else 1):
        if i:
            monitor.cmd("cont")
            time.sleep(gap)
        monitor.cmd("stop")
        regs = monitor.registers()
        bad = halt_problems(regs, halts, interrupts_off)
        if not bad and halts:
            return [], regs
        seen.append("reading %d: %s" % (i, "; ".join(bad)))
    return seen, regs
