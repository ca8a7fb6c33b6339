#!/usr/bin/python3
"""mapgen against bare ndbm calls on the same pairs: building a dbm table
of N entries (mapgen SRC against dbm_raw store), and querying N keys
("mapgen -q -" against dbm_raw fetch, which makes up to two fetches per
key). Wall time of each process; the ratio mapgen/bare is the median of
interleaved repetitions, with its range. Build first.

usage: bench/mapgen_load.py [--build DIR] [--repetitions R] [--count N]
"""

import os
import shutil
import statistics
import subprocess
import tempfile
import time

from bench_support import load_arguments  # noqa: E402


def timed(argv, data, cwd):
    began = time.monotonic()
    subprocess.run(argv, input=data, stdout=subprocess.DEVNULL, check=True, cwd=cwd)
    return time.monotonic() - began


def clear(directory, name):
    for suffix in (".dir", ".pag"):
        path = os.path.join(directory, name + suffix)
        if os.path.exists(path):
            os.unlink(path)


def main():
    args = load_arguments(count=100000)
    build = os.environ["VANTREL_BUILD_DIR"]
    mapgen = os.path.join(build, "bin", "mapgen")
    dbm_raw = os.path.join(build, "tools", "dbm_raw")
    work = tempfile.mkdtemp(prefix="mapgen-bench-")
    try:
        open(os.path.join(work, "main.cf"), "w").close()
        pairs = "".join("key%d value-%d\n" % (n, n) for n in range(args.count))
        with open(os.path.join(work, "src"), "w") as f:
            f.write(pairs)
        tabbed = pairs.replace(" ", "\t").encode()
        keys = "".join("key%d\n" % n for n in range(args.count)).encode()
        build_ratios, query_ratios = [], []
        for _ in range(args.repetitions):
            clear(work, "src")
            ours = timed([mapgen, "-c", work, "src"], b"", work)
            clear(work, "raw")
            bare = timed([dbm_raw, "store", "raw"], tabbed, work)
            build_ratios.append(ours / bare)
            ours = timed([mapgen, "-c", work, "-q", "-", "src"], keys, work)
            bare = timed([dbm_raw, "fetch", "raw"], keys, work)
            query_ratios.append(ours / bare)
        for name, ratios in (("build", build_ratios), ("query", query_ratios)):
            print("%s %d entries: mapgen/bare median %.2f (range %.2f-%.2f, %d runs)" % (
                name, args.count, statistics.median(ratios), min(ratios), max(ratios),
                len(ratios)))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
