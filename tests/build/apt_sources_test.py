#!/usr/bin/env python3
"""scripts/apt-source-entries.sh on fixture apt directories: the deb-src
entries come only from the distribution's own deb entries found there, and
no entry at all is a clear failure."""
import os, subprocess, sys, tempfile

script = sys.argv[1]

DEB822 = """Types: deb
# a comment
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: /usr/share/keyrings/archive.gpg

Types: deb
URIs: http://mirror.example/debian-security
Suites: bookworm-security
Components: main
Enabled: no

Types: deb
URIs: https://vendor.example/apt
Suites: nodistro
Components: main
"""
INLINE_KEY = """Types: deb
URIs: http://inline.example/debian
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 AAAA
 -----END PGP PUBLIC KEY BLOCK-----
"""
ONE_LINE = """# deb http://commented.example/debian bookworm main
deb [arch=amd64 signed-by=/k.gpg] http://one.example/debian bookworm main non-free
deb http://one.example/debian cloud-sdk-bookworm main
deb-src http://one.example/debian trixie main
"""

cases = [
    ("deb822 stanzas: only the enabled ones of the distribution",
     {"sources.list.d/debian.sources": DEB822}, 0,
     "Types: deb-src\nURIs: http://mirror.example/debian\nSuites: bookworm bookworm-updates\n"
     "Components: main contrib\nSigned-By: /usr/share/keyrings/archive.gpg\n"),
    ("an inline key stays whole",
     {"sources.list.d/inline.sources": INLINE_KEY}, 0,
     "Types: deb-src\nURIs: http://inline.example/debian\nSuites: bookworm\nComponents: main\n"
     "Signed-By: \n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n AAAA\n -----END PGP PUBLIC KEY BLOCK-----\n"),
    ("one-line entries, options skipped",
     {"sources.list": ONE_LINE}, 0,
     "Types: deb-src\nURIs: http://one.example/debian\nSuites: bookworm\nComponents: main non-free\n"),
    ("no entry of the distribution",
     {"sources.list.d/vendor.sources": DEB822.split("\n\n", 2)[2]}, 1,
     'no deb entry for "bookworm"'),
    ("no sources at all", {}, 1, 'no deb entry for "bookworm"'),
]

failed = 0
for name, files, status, want in cases:
    with tempfile.TemporaryDirectory() as etc:
        os.makedirs(os.path.join(etc, "sources.list.d"))
        for rel, text in files.items():
            with open(os.path.join(etc, rel), "w") as f:
                f.write(text)
        r = subprocess.run(["bash", script, etc, "bookworm"], capture_output=True, text=True)
        got = r.stdout if status == 0 else r.stderr
        ok = r.returncode == status and (got.strip() == want.strip() if status == 0 else want in got)
        if status != 0 and r.stdout:
            ok = False
        print(("ok   " if ok else "FAIL ") + name)
        if not ok:
            failed += 1
            print(f"  exit {r.returncode}, want {status}\n  got:\n{got}\n  want:\n{want}")
sys.exit(1 if failed else 0)
