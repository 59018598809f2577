"""A QMP client for the boot runners: connects to QEMU's unix socket, runs
commands, saves guest memory and reads the vCPU registers."""
import json
import os
import re
import socket
import time


class Qmp:
    def __init__(self, path, proc):
        for _ in range(400):
            if proc.poll() is not None:
                out = proc.stdout.read().decode() if proc.stdout else ""
                raise SystemExit("QEMU ended before its QMP socket opened:\n" + out)
            try:
                self.s = socket.socket(socket.AF_UNIX)
                self.s.connect(path)
                break
            except OSError:
                self.s.close()
                time.sleep(0.05)
        else:
            raise SystemExit("QEMU did not open its QMP socket")
        self.f = self.s.makefile("rw")
        self.f.readline()
        self.cmd("qmp_capabilities")

    def cmd(self, name, **a):
        self.f.write(json.dumps({"execute": name, "arguments": a}) + "\n")
        self.f.flush()
        while True:
            line = self.f.readline()
            if not line:
                return {"error": "closed"}
            r = json.loads(line)
            if "return" in r or "error" in r:
                return r

    def save(self, address, size, path):
        if os.path.exists(path):
            os.remove(path)
        r = self.cmd("pmemsave", val=address, size=size, filename=path)
        return "return" in r and os.path.exists(path)

    def registers(self):
        """The first vCPU's registers as "info registers" prints them: NAME ->
        hex value (segment registers: their selector), plus HLT, and the
        segment bases as CS.base and so on."""
        r = self.cmd("human-monitor-command", **{"command-line": "info registers"})
        text = r.get("return", "")
        regs = {}
        for name, value in re.findall(r"\b([A-Z][A-Z0-9]*)=([0-9a-f]+)\b", text):
            regs.setdefault(name, int(value, 16))
        for seg, selector, base in re.findall(r"^([A-Z]S) *=([0-9a-f]{4}) ([0-9a-f]+) ", text, re.M):
            regs[seg] = int(selector, 16)
            regs[seg + ".base"] = int(base, 16)
        return regs
