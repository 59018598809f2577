#!/usr/bin/env python3
"""make_noise.py OUT SIZE SEED: SIZE bytes no compressor shrinks, the same on
every build (a fixed seed), for the probe's noise variant."""
import os
import random
import sys

out, size, seed = sys.argv[1], int(sys.argv[2], 0), int(sys.argv[3], 0)
with open(out + ".part", "wb") as f:
    f.write(random.Random(seed).randbytes(size))
os.replace(out + ".part", out)
