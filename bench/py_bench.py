#!/usr/bin/python3
"""Throughput of the vexa Python package beside the mivra tool, and its
scaling over threads and processes.

    /usr/bin/python3 bench/py_bench.py BUILD_DIR [RUNS] [SECTION...]

SECTION is any of forms, threads, files, progress (all of them unless
named); each prints its own table.

forms: on the 100 MiB pair of bench/mkpair.sh (the basis and its "similar" new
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
under /tmp (about 420 MB) and removed at the end.

threads: signature, delta and patch of the 100 MiB pair in io.BytesIO objects,
into io.BytesIO (read and write sizes of 1 MiB, the default, and 8 MiB),
4 jobs in one thread against the same 4 jobs in 4 threads: the ratio is
the speedup (goal: at least 3).  Beside it, the same jobs without the GIL
(bytes in, a descriptor on /dev/null out) give the machine's ceiling.

files: a tree of 1,000 files of 4 KB to 1 MB (sizes log-uniform, about
190 MB) and an edited copy, synced as python/README.md does it (signature
of the basis, delta of the new file, patch of the basis into an output
file, all on paths) on 1, 4 and 8 workers of a ThreadPoolExecutor and of
a ProcessPoolExecutor; the speedup is against the same pool kind with one
worker (goal: at least 3 for 4 processes).

progress: signature, delta and patch of a 1 GiB pair (the directory
VX_PAIR1G, /tmp/pair1g, or one made by mkpair.sh) on paths without a
progress callback and with one that does
nothing, in turn; the ratio is the callback's cost.

BUILD_DIR must hold mivra and python/vexa (a CMake build with VX_PYTHON
on).
"""

import concurrent.futures
import io
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PIECE = 1 << 16
MAX_OUT = 1 << 18
BIG = ["-I", str(PIECE), "-O", str(MAX_OUT)]


SECTIONS = ("forms", "threads", "files", "progress")


def main() -> int:
    args = sys.argv[1:]
    if not args or args[0].startswith("-"):
        print(__doc__.strip().splitlines()[3].strip(), file=sys.stderr)
        return 2
    build = os.path.abspath(args.pop(0))
    runs = int(args.pop(0)) if args and args[0].isdigit() else 5
    sections = args or list(SECTIONS)
    if not set(sections) <= set(SECTIONS):
        print(f"sections are {', '.join(SECTIONS)}", file=sys.stderr)
        return 2
    mivra = os.path.join(build, "mivra")
    if not os.access(mivra, os.X_OK):
        print(f"no mivra in {build}: build it first", file=sys.stderr)
        return 1
    sys.path.insert(0, os.path.join(build, "python"))
    import vexa

    here = os.path.dirname(os.path.abspath(__file__))
    work = tempfile.mkdtemp(prefix="vexa-py-bench.", dir="/tmp")
    status = 0
    try:
        for section in sections:
            print(f"\n== {section}")
            sys.stdout.flush()
            if section == "forms":
                status |= run(vexa, mivra, here, work, runs)
            elif section == "threads":
                status |= bench_threads(vexa, here, work, runs)
            elif section == "files":
                status |= bench_files(vexa, build, work, runs)
            else:
                status |= bench_progress(vexa, here, work, runs)
    finally:
        shutil.rmtree(work)
    return status


def _median_ratio(times_a, times_b):
    return statistics.median(times_a) / statistics.median(times_b)


def bench_threads(vexa, here, work, runs) -> int:
    pair = os.path.join(work, "pair")
    if not os.path.exists(os.path.join(pair, "similar")):
        os.makedirs(pair, exist_ok=True)
        subprocess.run(["sh", os.path.join(here, "mkpair.sh"), pair], check=True)
    with open(os.path.join(pair, "basis"), "rb") as f:
        basis = f.read()
    with open(os.path.join(pair, "similar"), "rb") as f:
        new = f.read()
    sig = io.BytesIO()
    vexa.signature(basis, sig)
    sig_bytes = sig.getvalue()
    loaded = vexa.load_signature(sig_bytes)
    delta = io.BytesIO()
    vexa.delta(loaded, new, delta)
    delta_bytes = delta.getvalue()
    jobs = 4
    null = os.devnull

    def file_objects(size):
        kw = {"read_size": size, "write_size": size}
        return {
            "signature": lambda: vexa.signature(io.BytesIO(basis), io.BytesIO(), **kw),
            "delta": lambda: vexa.delta(loaded, io.BytesIO(new), io.BytesIO(), **kw),
            "patch": lambda: vexa.patch(basis, io.BytesIO(delta_bytes), io.BytesIO(), **kw),
        }

    # The ceiling: the same jobs from memory to a descriptor, with the GIL
    # released for the whole run; what 4 threads gain there is what the
    # machine (its free cores, its memory bandwidth) allows.
    gil_free = {
        "signature": lambda: vexa.signature(basis, null),
        "delta": lambda: vexa.delta(loaded, new, null),
        "patch": lambda: vexa.patch(basis, delta_bytes, null),
    }
    forms = [("BytesIO 1M", file_objects(1 << 20)), ("BytesIO 8M", file_objects(8 << 20)),
             ("no GIL", gil_free)]

    def one_thread(op):
        for _ in range(jobs):
            op()

    def four_threads(op):
        ts = [threading.Thread(target=op) for _ in range(jobs)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()

    print(f"{jobs} jobs on the 100 MiB pair; {runs} runs, medians; speedup = 1 thread / 4 threads;")
    print("of ceiling = speedup / the speedup without the GIL (bytes in, a descriptor out)")
    print(f"{'':10} {'form':10} {'1 thread s':>10} {'4 threads s':>11} {'speedup':>8} {'of ceiling':>10}")
    worst = None
    for name in ("signature", "delta", "patch"):
        speedups = {}
        for form, ops in forms:
            t1, t4 = [], []
            for i in range(runs + 1):
                for run_form, times in ((one_thread, t1), (four_threads, t4)):
                    t0 = time.perf_counter()
                    run_form(ops[name])
                    if i:
                        times.append(time.perf_counter() - t0)
            speedups[form] = (statistics.median(t1), statistics.median(t4), _median_ratio(t1, t4))
        ceiling = speedups["no GIL"][2]
        for form, (m1, m4, speedup) in speedups.items():
            if form != "no GIL":
                worst = speedup if worst is None else min(worst, speedup)
            print(f"{name:10} {form:10} {m1:10.3f} {m4:11.3f} {speedup:8.2f} {speedup / ceiling:10.2f}")
    print(f"smallest speedup with file objects {worst:.2f} (goal: at least 3)")
    return 0


def _make_tree(root, seed, edit):
    rng = random.Random(seed)
    names = []
    for i in range(1000):
        name = os.path.join(root, f"d{i % 10}", f"f{i}")
        os.makedirs(os.path.dirname(name), exist_ok=True)
        size = int(4000 * (250 ** rng.random()))  # 4 KB to 1 MB, log-uniform
        data = bytearray(rng.randbytes(size)) if not edit else bytearray(edit[i])
        if edit:
            for _ in range(3):
                at = rng.randrange(max(len(data) - 16, 1))
                data[at : at + 16] = rng.randbytes(16)
        with open(name, "wb") as f:
            f.write(data)
        names.append(name)
    return names


def _sync_one(args):
    # One file of the tree, as python/README.md syncs it, on paths.
    import vexa

    basis, new, out = args
    sig = vexa.load_signature(vexa.signature_bytes(open(basis, "rb").read()))
    vexa.delta(sig, new, out + ".delta")
    vexa.patch(basis, out + ".delta", out)
    return os.path.getsize(out)


def bench_files(vexa, build, work, runs) -> int:
    tree = os.path.join(work, "tree")
    olds = _make_tree(os.path.join(tree, "old"), 6, None)
    datas = [open(n, "rb").read() for n in olds]
    news = _make_tree(os.path.join(tree, "new"), 7, datas)
    total = sum(len(d) for d in datas)
    del datas
    outdir = os.path.join(tree, "out")
    os.makedirs(outdir)
    tasks = [(o, n, os.path.join(outdir, f"o{i}")) for i, (o, n) in enumerate(zip(olds, news))]
    want = [os.path.getsize(n) for n in news]
    # Worker processes import vexa from the build tree.
    os.environ["PYTHONPATH"] = os.path.join(build, "python") + os.pathsep + os.environ.get("PYTHONPATH", "")
    print(f"1,000 files, {total / 1e6:.0f} MB; sync = signature + delta + patch per file; "
          f"{runs} runs, medians")
    pools = {}
    for kind, cls in (("threads", concurrent.futures.ThreadPoolExecutor),
                      ("processes", concurrent.futures.ProcessPoolExecutor)):
        for n in (1, 4, 8):
            pools[(kind, n)] = cls(n)
            list(pools[(kind, n)].map(abs, range(n * 4)))  # started before the clock
    times = {key: [] for key in pools}
    try:
        for i in range(runs + 1):
            for key, pool in pools.items():
                t0 = time.perf_counter()
                got = list(pool.map(_sync_one, tasks, chunksize=8 if key[0] == "processes" else 1))
                if i:
                    times[key].append(time.perf_counter() - t0)
                if got != want:
                    print(f"{key}: outputs differ from the new files", file=sys.stderr)
                    return 1
                # Each round writes new files: ext4 flushes a file truncated
                # and rewritten when it is closed, which would time the disk.
                for _, _, out in tasks:
                    os.unlink(out)
                    os.unlink(out + ".delta")
    finally:
        for pool in pools.values():
            pool.shutdown()
    print(f"{'':10} {'workers':>7} {'median s':>9} {'files/s':>8} {'speedup':>8}")
    for key in pools:
        med = statistics.median(times[key])
        speedup = _median_ratio(times[(key[0], 1)], times[key])
        print(f"{key[0]:10} {key[1]:7} {med:9.3f} {1000 / med:8.0f} {speedup:8.2f}")
    print(f"4 processes against 1: {_median_ratio(times[('processes', 1)], times[('processes', 4)]):.2f} "
          "(goal: at least 3)")
    return 0


def bench_progress(vexa, here, work, runs) -> int:
    # The shared 1 GiB pair when it is there (VX_PAIR1G), else one made here.
    pair = os.environ.get("VX_PAIR1G", "/tmp/pair1g")
    if not all(os.path.exists(os.path.join(pair, n)) for n in ("basis", "similar")):
        pair = os.path.join(work, "pair1g")
        os.makedirs(pair, exist_ok=True)
        print(f"generating the 1 GiB pair in {pair}")
        sys.stdout.flush()
        subprocess.run(["sh", os.path.join(here, "mkpair.sh"), pair, str(1 << 30)], check=True,
                       stdout=subprocess.DEVNULL)
    basis, new = os.path.join(pair, "basis"), os.path.join(pair, "similar")
    j = lambda name: os.path.join(work, name)  # noqa: E731
    vexa.signature(basis, j("sig"))
    sig = vexa.load_signature(j("sig"))
    vexa.delta(sig, new, j("delta"))
    calls = [0]

    def nothing(done, total):
        calls[0] += 1

    ops = {
        "signature": lambda p: vexa.signature(basis, j("o"), progress=p),
        "delta": lambda p: vexa.delta(sig, new, j("o"), progress=p),
        "patch": lambda p: vexa.patch(basis, j("delta"), j("o"), progress=p),
    }
    print(f"{runs} runs, medians; ratio = with a callback / without")
    print(f"{'':10} {'without s':>9} {'with s':>9} {'ratio':>6} {'calls':>6}")
    worst = 0.0
    for name, op in ops.items():
        without, with_cb = [], []
        for i in range(runs + 1):
            for p, times in ((None, without), (nothing, with_cb)):
                calls[0] = 0
                t0 = time.perf_counter()
                op(p)
                if i:
                    times.append(time.perf_counter() - t0)
        ratio = _median_ratio(with_cb, without)
        worst = max(worst, ratio)
        print(f"{name:10} {statistics.median(without):9.3f} {statistics.median(with_cb):9.3f} "
              f"{ratio:6.3f} {calls[0]:6}")
    print(f"largest ratio {worst:.3f}")
    return 0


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
