#!/usr/bin/env python3
"""The scripts' command lines, run from a copy of scripts/ with stand-ins for
cmake, ctest, nproc, id, QEMU and a fuzz target on PATH: each stand-in writes
its arguments to a log and builds, tests or boots nothing.

  script_args_test.py GROUP --source DIR --work DIR     (GROUP: test, fuzz, show)"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys

# Each stand-in logs [name, argv...] as one JSON line. cmake creates the build
# folder it is given (test.sh changes into it); QEMU ends with $QEMU_STATUS.
STAND_IN = r'''#!/usr/bin/env python3
import json, os, sys
name = os.path.basename(sys.argv[0])
with open(os.environ["STAND_IN_LOG"], "a") as f:
    f.write(json.dumps([name] + sys.argv[1:]) + "\n")
if name == "nproc":
    print(7)
elif name == "id":
    print(1000)  # not root: the set-up script is not under test
elif name == "cmake" and "-B" in sys.argv:
    os.makedirs(sys.argv[sys.argv.index("-B") + 1], exist_ok=True)
elif name.startswith("qemu"):
    sys.exit(int(os.environ.get("QEMU_STATUS", "1")))
'''


def calls(log, name):
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [c[1:] for c in map(json.loads, f) if c[0] == name]


def flag_value(argv, prefix):
    """The value of the last -jN / -max_total_time=N style argument."""
    found = [a[len(prefix):] for a in argv if a.startswith(prefix)]
    return found[-1] if found else None


def after(argv, option):
    return [argv[i + 1] for i, a in enumerate(argv[:-1]) if a == option]


class Run:
    def __init__(self, args, script, name, argv, env):
        self.name = name
        root = os.path.join(args.work, name)
        shutil.rmtree(root, ignore_errors=True)
        bin_dir = os.path.join(root, "stand-ins")
        os.makedirs(os.path.join(root, "scripts"))
        os.makedirs(bin_dir)
        shutil.copy(os.path.join(args.source, "scripts", script), os.path.join(root, "scripts"))
        for tool in ("cmake", "ctest", "nproc", "id", "qemu-system-x86_64"):
            path = os.path.join(bin_dir, tool)
            with open(path, "w") as f:
                f.write(STAND_IN)
            os.chmod(path, 0o755)
        self.root = root
        self.log = os.path.join(root, "calls.log")
        full_env = {k: v for k, v in os.environ.items()
                    if k not in ("CMAKE_BUILD_PARALLEL_LEVEL", "CTEST_PARALLEL_LEVEL", "JOBS", "BUILD_DIR")}
        full_env.update(PATH=bin_dir + os.pathsep + os.environ["PATH"], STAND_IN_LOG=self.log)
        full_env.update({k: v.replace("@ROOT@", root) for k, v in env.items()})
        self.prepare(full_env)
        run = subprocess.run(["bash", os.path.join(root, "scripts", script)]
                             + [a.replace("@ROOT@", root) for a in argv],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env, timeout=120)
        self.status = run.returncode
        self.stdout = run.stdout.decode(errors="replace")
        self.stderr = run.stderr.decode(errors="replace")
        self.problems = []

    def prepare(self, env):
        pass

    def expect(self, ok, what):
        if not ok:
            self.problems.append(what)

    def report(self):
        for p in self.problems:
            print(f"{self.name}: {p}")
        if self.problems:
            print(f"{self.name}: status {self.status}\n--- stdout\n{self.stdout}--- stderr\n{self.stderr}---")
        return not self.problems


def usage_error(r, message):
    """Exit 2, the message and the usage line on stderr, nothing built."""
    r.expect(r.status == 2, f"exit status {r.status}, expected 2")
    r.expect(re.search(message, r.stderr), f"stderr lacks /{message}/")
    r.expect("usage: " in r.stderr, "stderr lacks the usage line")
    r.expect(not calls(r.log, "cmake"), "cmake ran after a usage error")


def help_text(r, first):
    r.expect(r.status == 0, f"exit status {r.status}, expected 0")
    r.expect(r.stdout.startswith(first) and "\nusage: " in r.stdout, "stdout lacks the help text")
    r.expect(not calls(r.log, "cmake"), "cmake ran for --help")


def group_test(args):
    ok = True
    # name | argv | environment | check(run)
    def ran(build, ctest_args, build_jobs="7", test_jobs="7"):
        def check(r):
            r.expect(r.status == 0, f"exit status {r.status}, expected 0")
            configure = [c for c in calls(r.log, "cmake") if "-B" in c]
            builds = [c for c in calls(r.log, "cmake") if "--build" in c]
            tests = calls(r.log, "ctest")
            want = build.replace("@ROOT@", r.root)
            r.expect(configure and after(configure[0], "-B") == [want],
                     f"configured {configure and after(configure[0], '-B')}, expected [{want!r}]")
            r.expect(builds and after(builds[0], "--build") == [want] and flag_value(builds[0], "-j") == build_jobs,
                     f"built with {builds}, expected {want} with -j{build_jobs}")
            r.expect(tests and flag_value(tests[0], "-j") == test_jobs
                     and (not ctest_args or tests[0][-len(ctest_args):] == ctest_args),
                     f"ctest ran with {tests}, expected -j{test_jobs} and {ctest_args}")
        return check
    cases = [
        ("label_first", ["-L", "unit"], {}, ran("@ROOT@/build", ["-L", "unit"])),
        ("dash_dash_first", ["--output-junit", "x.xml"], {}, ran("@ROOT@/build", ["--output-junit", "x.xml"])),
        ("build_dir_then_args", ["@ROOT@/b2", "-R", "tools"], {}, ran("@ROOT@/b2", ["-R", "tools"])),
        ("no_args", [], {}, ran("@ROOT@/build", [])),
        ("parallel_levels", ["-L", "unit"], {"CMAKE_BUILD_PARALLEL_LEVEL": "3", "CTEST_PARALLEL_LEVEL": "2"},
         ran("@ROOT@/build", ["-L", "unit"], "3", "2")),
        ("help", ["--help"], {}, lambda r: help_text(r, "Builds everything")),
        ("bad_build_level", [], {"CMAKE_BUILD_PARALLEL_LEVEL": "many"},
         lambda r: usage_error(r, 'CMAKE_BUILD_PARALLEL_LEVEL must be a positive number of jobs, not "many"')),
        ("bad_test_level", [], {"CTEST_PARALLEL_LEVEL": "0"},
         lambda r: usage_error(r, 'CTEST_PARALLEL_LEVEL must be a positive number of jobs, not "0"')),
    ]
    for name, argv, env, check in cases:
        r = Run(args, "test.sh", "test_" + name, argv, env)
        check(r)
        ok &= r.report()
    return ok


class FuzzRun(Run):
    """A build folder with one fuzz target, cmdline_scan, that logs its arguments."""
    def prepare(self, env):
        fuzz = os.path.join(self.root, "build", "fuzz")
        os.makedirs(fuzz)
        target = os.path.join(fuzz, "cmdline_scan")
        with open(target, "w") as f:
            f.write(STAND_IN.replace("name = os.path.basename(sys.argv[0])", 'name = "fuzzer"'))
        os.chmod(target, 0o755)


def group_fuzz(args):
    ok = True

    def ran(seconds):
        def check(r):
            r.expect(r.status == 0, f"exit status {r.status}, expected 0")
            runs = calls(r.log, "fuzzer")
            r.expect(len(runs) == 1 and flag_value(runs[0], "-max_total_time=") == seconds,
                     f"the target ran as {runs}, expected once with -max_total_time={seconds}")
        return check
    cases = [
        ("seconds_and_target", ["30", "cmdline_scan"], ran("30")),
        ("default_seconds", [], ran("600")),
        ("help", ["--help"], lambda r: help_text(r, "Runs every fuzz target")),
        ("word_for_seconds", ["abc", "cmdline_scan"],
         lambda r: usage_error(r, 'seconds per target must be a positive whole number, not "abc"')),
        ("zero_seconds", ["0"], lambda r: usage_error(r, 'not "0"')),
        ("negative_seconds", ["-5", "cmdline_scan"], lambda r: usage_error(r, 'not "-5"')),
        ("option_for_target", ["30", "--runs=5"], lambda r: usage_error(r, '"--runs=5" is not a fuzz target')),
    ]
    for name, argv, check in cases:
        r = FuzzRun(args, "fuzz-long.sh", "fuzz_" + name, argv, {"BUILD_DIR": "@ROOT@/build"})
        check(r)
        # Nothing may run without a limit: every run of the target carries one.
        for run in calls(r.log, "fuzzer"):
            limit = flag_value(run, "-max_total_time=") or ""
            # libFuzzer reads what is not a number as 0: no limit.
            r.expect(limit.isdigit() and int(limit) > 0, f"the target ran without a time limit: {run}")
        ok &= r.report()
    return ok


class ShowRun(Run):
    """A build folder whose image inspector says nothing."""
    def prepare(self, env):
        inspect = os.path.join(self.root, "build", "tools", "image_inspect", "image_inspect")
        os.makedirs(os.path.dirname(inspect))
        with open(inspect, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(inspect, 0o755)


def group_show(args):
    ok = True
    kernel = os.path.join(args.work, "kernel.elf")
    initrd = os.path.join(args.work, "initrd.img")
    for path in (kernel, initrd):
        with open(path, "wb") as f:
            f.write(b"\x7fELF" if path == kernel else b"initrd")
    ovmf = os.path.exists("/usr/share/OVMF/OVMF_CODE_4M.fd")

    def booted(lines, initrd_arg, status_text, build_jobs="7"):
        def check(r):
            r.expect(r.status == 0, f"exit status {r.status}, expected 0")
            boots = calls(r.log, "qemu-system-x86_64")
            r.expect(len(boots) == (2 if ovmf else 1), f"{len(boots)} boots")
            for boot, line in zip(boots, lines):
                r.expect(after(boot, "-append") == [line], f"command line {after(boot, '-append')}, expected {line!r}")
                r.expect(after(boot, "-initrd") == initrd_arg, f"initrd {after(boot, '-initrd')}, expected {initrd_arg}")
            builds = [c for c in calls(r.log, "cmake") if "--build" in c]
            r.expect(builds and flag_value(builds[0], "-j") == build_jobs, f"built with {builds}, expected -j{build_jobs}")
            verdicts = re.findall(r"^\[(?:BIOS|UEFI) [^:\]]*: (.*)\]$", r.stdout, re.M)
            r.expect(len(verdicts) == len(boots) and all(re.fullmatch(status_text, v) for v in verdicts),
                     f"verdicts {verdicts}, expected /{status_text}/")
        return check
    bios, uefi = "earlyprintk=serial console=ttyS0", "console=ttyS0"
    cases = [
        # name | argv | environment | check
        ("initrd_and_append", ["--kernel", kernel, "--initrd", initrd, "--append", "nokaslr x=\"a b\""], {"QEMU_STATUS": "131"},
         booted([bios + ' nokaslr x="a b"', uefi + ' nokaslr x="a b"'], [initrd],
                re.escape("the kernel proper ran and ended QEMU with status 131 (exit value 65, 193, 321, ...") + ".*")),
        # A value of 0x80 or more ends QEMU with the status of its low 7 bits.
        ("exit_value_128", ["--append", "quiet", "--kernel", kernel], {"QEMU_STATUS": "1"},
         booted([bios + " quiet", uefi + " quiet"], [], r"the kernel proper ran and ended QEMU with status 1 \(exit value 0, 128, 256, .*")),
        ("plain", ["--kernel", kernel], {"QEMU_STATUS": "33", "CMAKE_BUILD_PARALLEL_LEVEL": "2"},
         booted([bios, uefi], [], r".* status 33 \(exit value 16, 144, .*", "2")),
        ("initrd_directory", ["--initrd", args.work], {}, lambda r: usage_error(r, "is a directory, not an initrd file")),
        ("initrd_missing", ["--kernel", kernel, "--initrd", initrd + ".none"], {}, lambda r: usage_error(r, r"initrd.img.none: no such file")),
        ("initrd_no_file", ["--initrd"], {}, lambda r: usage_error(r, "--initrd needs a file")),
        ("append_no_text", ["--kernel", kernel, "--append"], {}, lambda r: usage_error(r, "--append needs a text")),
        ("append_twice", ["--append", "a", "--append", "b"], {}, lambda r: usage_error(r, "--append given twice")),
        ("bad_build_level", ["--kernel", kernel], {"CMAKE_BUILD_PARALLEL_LEVEL": "-1"},
         lambda r: usage_error(r, 'CMAKE_BUILD_PARALLEL_LEVEL must be a positive number of jobs, not "-1"')),
        ("help", ["--help"], {}, lambda r: help_text(r, "Builds bootimage")),
    ]
    for name, argv, env, check in cases:
        r = ShowRun(args, "show.sh", "show_" + name, argv, dict(env, BUILD_DIR="@ROOT@/build"))
        check(r)
        ok &= r.report()
    return ok


def main():
    p = argparse.ArgumentParser()
    p.add_argument("group", choices=["test", "fuzz", "show"])
    p.add_argument("--source", required=True)
    p.add_argument("--work", required=True)
    args = p.parse_args()
    os.makedirs(args.work, exist_ok=True)
    ok = {"test": group_test, "fuzz": group_fuzz, "show": group_show}[args.group](args)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
