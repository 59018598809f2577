#!/usr/bin/env python3
"""Boots one case of the SeaBIOS matrix under QEMU -kernel and checks what
reached COM1 and the text screen. Cases live in handover_cases.py."""
import argparse
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

ap = argparse.ArgumentParser()
ap.add_argument("--qemu", required=True)
ap.add_argument("--dir", required=True, help="folder with the images and disks")
ap.add_argument("--cases", required=True)
ap.add_argument("--case", required=True)
args = ap.parse_args()

CASES = {}


def case(name, image="handover.img", qemu=(), cmdline=None, keys=None, key_trigger="Press <ENTER>",
         expect=(), reject=(), screen=(), halts=False, timeout=30):
    CASES[name] = dict(image=image, qemu=list(qemu), cmdline=cmdline, keys=keys, key_trigger=key_trigger,
                       expect=list(expect), reject=list(reject), screen=list(screen), halts=halts,
                       timeout=timeout)


exec(open(args.cases).read(), {"case": case})
c = CASES[args.case]


class Qmp:
    def __init__(self, path):
        for _ in range(200):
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
            r = json.loads(self.f.readline())
            if "return" in r or "error" in r:
                return r

    def screen(self, tmp):
        path = os.path.join(tmp, "text.bin")
        self.cmd("pmemsave", val=0xB8000, size=8000, filename=path)
        data = open(path, "rb").read()
        rows = []
        for y in range(50):
            row = bytes(data[(y * 80 + x) * 2] for x in range(80)).decode("latin-1")
            rows.append("".join(ch if " " <= ch < "\x7f" else " " for ch in row).rstrip())
        return rows


with tempfile.TemporaryDirectory() as tmp:
    serial = os.path.join(tmp, "serial.txt")
    sock = os.path.join(tmp, "qmp.sock")
    cmd = [args.qemu, "-machine", "pc", "-accel", "tcg", "-m", "128", "-display", "none", "-no-reboot",
           "-kernel", os.path.join(args.dir, c["image"]), "-serial", "file:" + serial,
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-qmp", "unix:%s,server=on,wait=off" % sock]
    if c["cmdline"] is not None:
        cmd += ["-append", c["cmdline"]]
    cmd += [a.replace("@DIR@", args.dir) for a in c["qemu"]]
    q = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    qmp = Qmp(sock)
    keys = list(c["keys"] or [])
    deadline = time.time() + c["timeout"]
    screen_rows = []
    text = ""
    while time.time() < deadline and q.poll() is None:
        time.sleep(0.2)
        text = open(serial, errors="replace").read() if os.path.exists(serial) else ""
        if keys and (c["key_trigger"] in text or any(c["key_trigger"] in r for r in qmp.screen(tmp))):
            for k in keys:
                if k == "wait":
                    time.sleep(1.0)
                    continue
                qmp.cmd("send-key", keys=[{"type": "qcode", "data": k}])
                time.sleep(0.15)
            keys = []
        if c["halts"]:
            screen_rows = qmp.screen(tmp)
            if all(any(re.search(p, r) for r in screen_rows) for p in c["screen"]) and c["screen"]:
                time.sleep(0.5)
                break
    if q.poll() is None:
        screen_rows = qmp.screen(tmp) if c["halts"] else screen_rows
        q.kill()
    rc = q.wait()
    text = open(serial, errors="replace").read() if os.path.exists(serial) else ""
    lines = text.replace("\r", "").split("\n")
    stub_screen = [l[len("screen="):] for l in lines if l.startswith("screen=")]
    failures = []
    if not c["halts"] and rc != 33:
        failures.append("QEMU exit status %d, expected 33 (stub done)" % rc)
    if c["halts"] and "stub=entered" in text:
        failures.append("the setup handed over although it should have halted")
    for p in c["expect"]:
        if not any(re.search(p, l) for l in lines):
            failures.append("no serial line matches %r" % p)
    for p in c["reject"]:
        if any(re.search(p, l) for l in lines):
            failures.append("a serial line matches %r" % p)
    rows = screen_rows if c["halts"] else stub_screen
    for p in c["screen"]:
        if not any(re.search(p, r) for r in rows):
            failures.append("no screen row matches %r" % p)
    if failures:
        print("\n".join(failures))
        print("--- serial ---\n" + text)
        print("--- screen ---\n" + "\n".join(rows))
        print("--- qemu ---\n" + q.stdout.read().decode(errors="replace"))
        sys.exit(1)
    print("pass")
