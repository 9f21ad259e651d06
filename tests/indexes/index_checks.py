"""What the index test scripts share: the list of failed checks and the end of a run on it, the
call counts the crashing build writes, and the first of each key that a unique index keeps."""
import sys

FAILURES = []
_SAY_PASSES = [False]


def say_passes():
    """From now on check() prints the checks that hold too."""
    _SAY_PASSES[0] = True


def check(ok, what):
    """Records what as failed unless ok (and says so); gives back ok."""
    if _SAY_PASSES[0]:
        print(("ok   " if ok else "FAIL ") + what)
    elif not ok:
        print("FAIL " + what)
    if not ok:
        FAILURES.append(what)
    return ok


def finish():
    """Ends the run with status 1 when any check failed."""
    if FAILURES:
        print("%d failed" % len(FAILURES))
        sys.exit(1)


def read_counts(path):
    """The calls of each file service a run made, from the counts file (lines "service count")."""
    counts = {}
    for line in open(path):
        service, count = line.split()
        counts[service] = int(count)
    return counts


def first_of_each(items, key_of):
    """The items in their order, but for a later one whose key an earlier one has."""
    seen, kept = set(), []
    for item in items:
        key = key_of(item)
        if key not in seen:
            seen.add(key)
            kept.append(item)
    return kept
