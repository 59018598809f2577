"""Checks on random placements. A check may fail by chance, on a correct
randomiser, less than once in a million runs, and must fail every time on a
fixed value or a handful of values. A check says how many distinct values
its boots must show (at least d: d - 1 or fewer slots fail every time) and
how many slots a correct randomiser draws from at least; the chance that
uniform draws show fewer distinct values is worked out here exactly, and a
check whose chance is too high is refused as badly designed."""
from fractions import Fraction

CHANCE_LIMIT = 1e-6


def _stirling2(n, k):
    """Ways to split n labelled draws into k non-empty groups."""
    row = [1] + [0] * k
    for i in range(1, n + 1):
        for j in range(min(i, k), 0, -1):
            row[j] = j * row[j] + row[j - 1]
        row[0] = 0
    return row[k]


def chance_at_most_distinct(draws, most, slots):
    """Chance that DRAWS uniform draws from SLOTS slots show at most MOST
    distinct values: sum over j <= MOST of S(draws, j) * slots!/(slots-j)! / slots^draws.
    It only falls as the slots grow, so a lower bound on them bounds it."""
    total, falling = 0, 1
    for j in range(1, min(most, draws) + 1):
        falling *= slots - j + 1
        total += _stirling2(draws, j) * falling
    return float(Fraction(total, slots ** draws))


def distinct_problem(values, at_least, slots, what):
    """None when VALUES (one per boot) hold at least AT_LEAST distinct ones;
    otherwise what is wrong. SLOTS: a lower bound on the slots a correct
    randomiser draws from uniformly."""
    chance = chance_at_most_distinct(len(values), at_least - 1, slots)
    if chance >= CHANCE_LIMIT:
        return "%s: %d boots needing %d distinct of %d slots fail by chance %.2g of runs" % (
            what, len(values), at_least, slots, chance)
    if len(set(values)) < at_least:
        return "%s: %d distinct of %d boots, wanted at least %d (chance %.2g on a correct randomiser): %s" % (
            what, len(set(values)), len(values), at_least, chance, ", ".join(hex(v) for v in values))
    return None


def chance_all_within(draws, part, slots):
    """Chance that DRAWS uniform draws from SLOTS slots all fall among PART of them."""
    return (part / slots) ** draws


def slots_in(spans, needed, low=0, high=1 << 64, avoid=()):
    """A lower bound on the 2 MiB slots for NEEDED bytes inside SPANS
    ((start, size) pairs) between LOW and HIGH: each avoided (start, size)
    takes away at most the slots that start in [start - needed, start + size)."""
    step = 2 << 20
    total = 0
    for start, size in spans:
        lo = max(start, low)
        lo = (lo + step - 1) & ~(step - 1)
        hi = min(start + size, high)
        if hi >= lo + needed:
            total += (hi - lo - needed) // step + 1
    for start, size in avoid:
        total -= (size + needed) // step + 1
    return max(total, 0)
