#!/usr/bin/python3
"""Throughput of the vexa Python package beside the mivra tool.

    /usr/bin/python3 bench/py_bench.py BUILD_DIR [RUNS]

On the 100 MiB pair of bench/mkpair.sh (the basis and its "similar" new
version), times signature, delta and patch RUNS times each (default 5) in
four forms, run in turn in one loop so that a busy machine slows all of
them alike:

  mivra    the command-line tool (a process per run), default buffers
  mivra-big  the same with the package's buffer sizes: -I 65536, and
           -O 262144 except for delta (-O is also its literal threshold,
           so it would change the delta)
  paths    vexa.signature / vexa.delta / vexa.patch on paths
  files    the same on Python binary file objects (open(..., "rb"))
  stream   the streaming jobs fed 64 KiB pieces read in Python, taking
           the output in pieces of at most 256 KiB (max_length), as a
           program that must bound its memory would

and prints the median time of each with its ratio to mivra's; the binding's
overhead is that ratio minus one (the target is under 10%).  Every output
is checked against mivra's.  The files are made in a temporary directory
under /tmp (about 420 MB) and removed at the end.  BUILD_DIR must hold
mivra and python/vexa (a CMake build with VX_PYTHON on).
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PIECE = 1 << 16
MAX_OUT = 1 << 18
BIG = ["-I", str(PIECE), "-O", str(MAX_OUT)]


def main() -> int:
    if len(sys.argv) not in (2, 3):
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) == 3 else 5
    mivra = os.path.join(build, "mivra")
    if not os.access(mivra, os.X_OK):
        print(f"no mivra in {build}: build it first", file=sys.stderr)
        return 1
    sys.path.insert(0, os.path.join(build, "python"))
    import vexa

    here = os.path.dirname(os.path.abspath(__file__))
    work = tempfile.mkdtemp(prefix="vexa-py-bench.", dir="/tmp")
    try:
        return run(vexa, mivra, here, work, runs)
    finally:
        shutil.rmtree(work)


def run(vexa, mivra, here, work, runs) -> int:
    print(f"generating the pair in {work}")
    subprocess.run(["sh", os.path.join(here, "mkpair.sh"), work], check=True)
    j = lambda name: os.path.join(work, name)  # noqa: E731
    basis, new = j("basis"), j("similar")
    subprocess.run([mivra, "signature", basis, j("m.sig")], check=True)
    subprocess.run([mivra, "delta", j("m.sig"), new, j("m.delta")], check=True)
    subprocess.run([mivra, "patch", basis, j("m.delta"), j("m.out")], check=True)

    def stream(job, path, out_path):
        with open(path, "rb") as src, open(out_path, "wb") as dst:
            while True:
                piece = src.read(PIECE)
                if not piece:
                    break
                dst.write(job.feed(piece, MAX_OUT))
                while not job.needs_input:
                    dst.write(job.feed(b"", MAX_OUT))
            while not job.done:
                dst.write(job.finish(MAX_OUT))

    def with_files(fn, *names, out):
        with open(out, "wb") as dst:
            files = [open(n, "rb") for n in names]
            try:
                fn(*files, dst)
            finally:
                for f in files:
                    f.close()

    ops = {
        "signature": {
            "mivra": lambda: subprocess.run([mivra, "signature", basis, j("o")], check=True),
            "mivra-big": lambda: subprocess.run([mivra, *BIG, "signature", basis, j("o")], check=True),
            "paths": lambda: vexa.signature(basis, j("o")),
            "files": lambda: with_files(vexa.signature, basis, out=j("o")),
            "stream": lambda: stream(vexa.SignatureJob(), basis, j("o")),
            "_want": j("m.sig"),
        },
        # mivra's delta carries no checksum record: the package's is made
        # without one, to be the same bytes.
        "delta": {
            "mivra": lambda: subprocess.run([mivra, "delta", j("m.sig"), new, j("o")], check=True),
            "mivra-big": lambda: subprocess.run([mivra, *BIG[:2], "delta", j("m.sig"), new, j("o")], check=True),
            "paths": lambda: vexa.delta(j("m.sig"), new, j("o"), checksum=False),
            "files": lambda: with_files(
                lambda s, n, o: vexa.delta(s, n, o, checksum=False), j("m.sig"), new, out=j("o")
            ),
            "stream": lambda: stream(
                vexa.DeltaJob(vexa.load_signature(j("m.sig")), checksum=False), new, j("o")
            ),
            "_want": j("m.delta"),
        },
        "patch": {
            "mivra": lambda: subprocess.run([mivra, "patch", basis, j("m.delta"), j("o")], check=True),
            "mivra-big": lambda: subprocess.run([mivra, *BIG, "patch", basis, j("m.delta"), j("o")], check=True),
            "paths": lambda: vexa.patch(basis, j("m.delta"), j("o")),
            "files": lambda: with_files(vexa.patch, basis, j("m.delta"), out=j("o")),
            "stream": lambda: stream(vexa.PatchJob(basis), j("m.delta"), j("o")),
            "_want": j("m.out"),
        },
    }
    forms = ["mivra", "mivra-big", "paths", "files", "stream"]
    size = os.path.getsize(new)
    print(f"\n{runs} runs each, medians; ratio = time / mivra's time; to big = time / mivra-big's\n")
    print(f"{'':10} {'form':9} {'median s':>9} {'MB/s':>8} {'ratio':>6} {'to big':>6}")
    worst = worst_big = 0.0
    for op, table in ops.items():
        times = {form: [] for form in forms}
        with open(table["_want"], "rb") as f:
            want = f.read()
        for i in range(runs + 1):  # the first round warms up and is dropped
            for form in forms:
                t0 = time.perf_counter()
                table[form]()
                elapsed = time.perf_counter() - t0
                if i:
                    times[form].append(elapsed)
                with open(j("o"), "rb") as f:
                    if f.read() != want:
                        print(f"{op} {form}: output differs from mivra's", file=sys.stderr)
                        return 1
        base = statistics.median(times["mivra"])
        big = statistics.median(times["mivra-big"])
        for form in forms:
            med = statistics.median(times[form])
            ratio = med / base
            if not form.startswith("mivra"):
                worst = max(worst, ratio)
                worst_big = max(worst_big, med / big)
            print(f"{op:10} {form:9} {med:9.3f} {size / med / 1e6:8.0f} {ratio:6.2f} {med / big:6.2f}")
    print(f"\nlargest ratio {worst:.2f}: binding overhead {100 * (worst - 1):+.0f}% (target < +10%)")
    print(f"largest ratio to mivra with the same buffer sizes {worst_big:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
