#!/usr/bin/env python3
"""Runs a command and passes only if it exits with the given status AND its
output (stdout and stderr together) matches the given pattern; with --absent,
the named files must not exist afterwards (a refusal leaves no partial output);
with --removed, the named files must exist before the run and not after it
(a failed build leaves no stale output).

  expect_run.py --status N --output REGEX [--absent FILE]... [--removed FILE]... -- COMMAND ARGS..."""
import argparse
import os
import re
import subprocess
import sys


def main():
    argv = sys.argv[1:]
    if "--" not in argv:
        print("usage: expect_run.py --status N --output REGEX [--absent FILE]... [--removed FILE]... -- COMMAND...",
              file=sys.stderr)
        return 2
    split = argv.index("--")
    p = argparse.ArgumentParser()
    p.add_argument("--status", type=int, required=True)
    p.add_argument("--output", required=True)
    p.add_argument("--absent", action="append", default=[])
    p.add_argument("--removed", action="append", default=[])
    args = p.parse_args(argv[:split])
    command = argv[split + 1:]
    if not command:
        print("expect_run: no command", file=sys.stderr)
        return 2
    for f in args.absent:
        if os.path.exists(f):
            os.remove(f)
    missing = [f for f in args.removed if not os.path.exists(f)]
    if missing:
        print(f"expect_run: {', '.join(missing)} must exist before the run", file=sys.stderr)
        return 1
    try:
        run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
    except OSError as e:
        print(f"expect_run: cannot run {command[0]}: {e}", file=sys.stderr)
        return 1
    text = run.stdout.decode(errors="replace")
    sys.stdout.write(text)
    bad = []
    if run.returncode != args.status:
        bad.append(f"exit status {run.returncode}, expected {args.status}")
    if not re.search(args.output, text):
        bad.append(f"output does not match /{args.output}/")
    bad += [f"{f} exists after the run" for f in args.absent + args.removed if os.path.exists(f)]
    for b in bad:
        print(f"expect_run: {os.path.basename(command[0])}: {b}", file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
