"""Jobs in different threads run at once; a loaded signature is shared."""

from typing import Any, List, Optional
import io
import threading

import vexa
from conftest import edited, random_bytes


def test_two_threads_delta_against_one_signature() -> None:
    basis = random_bytes(4 << 20, 11)
    news = [edited(basis, 200, seed) for seed in (12, 13)]
    sig = io.BytesIO()
    vexa.signature(basis, sig)
    loaded = vexa.load_signature(sig.getvalue())

    expected = []
    for new in news:
        out = io.BytesIO()
        vexa.delta(loaded, new, out)
        expected.append(out.getvalue())

    start = threading.Barrier(2)
    results: List[Optional[str]] = [None, None]

    def work(i: Any) -> Any:
        start.wait()
        for _ in range(3):
            job = vexa.DeltaJob(loaded)
            got = b"".join(job.feed(news[i][p : p + 65536]) for p in range(0, len(news[i]), 65536))
            got += job.finish()
            if got != expected[i]:
                results[i] = "differs"
                return
        results[i] = "ok"

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == ["ok", "ok"]
    for i, new in enumerate(news):
        out = io.BytesIO()
        vexa.patch(basis, expected[i], out)
        assert out.getvalue() == new


def test_gil_is_released_while_a_job_works() -> None:
    # While the other thread is inside one long feed(), this thread keeps
    # running Python code.  Holding the GIL for the call would leave it a
    # few loop turns at most, before the call starts and after it ends.
    data = random_bytes(32 << 20, 14)
    job = vexa.SignatureJob(block_len=64)
    inside = threading.Event()
    finished = threading.Event()

    def work() -> Any:
        inside.set()
        job.feed(data)
        finished.set()

    t = threading.Thread(target=work)
    t.start()
    inside.wait()
    turns = 0
    while not finished.is_set():
        turns += 1
    t.join()
    assert turns > 10_000
