// The engine's per-step costs: a suppressed trace call, small items read
// through the scoop and written through the tube, and pass-through data.
#include <benchmark/benchmark.h>

#include <string.h>

#include <string>
#include <vector>

#include "job.h"

namespace {

// Memory-backed drive callbacks with whole-file-sized buffers.
struct MemIo {
    // Borrowed, not copied: the string must outlive the drive, and all iterations share it, so
    // nothing may write through next_in.
    const std::string *in;
    size_t fed = 0;
    size_t chunk = 16000;
    std::vector<char> out = std::vector<char>(16000);
    size_t produced = 0;

    // Refills only once the last chunk is used up. The end is flagged on a separate call after the
    // final bytes: 1048576 bytes in chunks of 16001 give 65 full reads, one of 8511, then eof_in.
    static vx_result In(vx_job_t *, vx_buffers_t *b, void *opaque) {
        MemIo *m = static_cast<MemIo *>(opaque);
        if (b->avail_in != 0)
            return VX_DONE;
        if (m->fed == m->in->size()) {
            b->eof_in = 1;
            return VX_DONE;
        }
        size_t n = std::min(m->chunk, m->in->size() - m->fed);
        b->next_in = const_cast<char *>(m->in->data()) + m->fed;
        b->avail_in = n;
        m->fed += n;
        return VX_DONE;
    }
    static vx_result Out(vx_job_t *, vx_buffers_t *b, void *opaque) {
        MemIo *m = static_cast<MemIo *>(opaque);
        // A null next_out means no buffer has been handed out yet, so there is nothing to count.
        // Otherwise the distance advanced is added before the same buffer is reused and its
        // contents lost.
        if (b->next_out != nullptr)
            m->produced += static_cast<size_t>(b->next_out - m->out.data());
        b->next_out = m->out.data();
        b->avail_out = m->out.size();
        return VX_DONE;
    }
};

// One item per call: VX_RUNNING asks for another call, and running out of input is the normal
// finish.
vx_result EchoN4(vx_job_t *job) {
    int v;
    vx_result r = vx_suck_n4(job, &v);
    if (r == VX_INPUT_ENDED)
        return VX_DONE;
    if (r != VX_DONE)
        return r;
    vx_squirt_n4(job, v);
    return VX_RUNNING;
}

// Length-prefixed records passed through unchanged (the literal path).
vx_result PassRecord(vx_job_t *job) {
    int n;
    vx_result r = vx_suck_n4(job, &n);
    if (r == VX_INPUT_ENDED)
        return VX_DONE;
    if (r != VX_DONE)
        return r;
    vx_squirt_n4(job, n);
    // Queued after the length so that the output keeps the record's layout and matches the input
    // in size.
    vx_tube_copy(job, n);
    return VX_RUNNING;
}

// Both state functions echo their input, so equal sizes serve as the check; contents are not
// compared. Job and MemIo are made anew for each pass because a run uses them up, and that setup
// is timed too.
void Drive(benchmark::State &state, vx_statefn_t fn, const std::string &in, size_t chunk) {
    for (auto _ : state) {
        MemIo io;
        io.in = &in;
        io.chunk = chunk;
        vx_job_t *job = vx_job_new("bench", fn);
        vx_buffers_t buf;
        vx_result r = vx_job_drive(job, &buf, MemIo::In, &io, MemIo::Out, &io);
        if (r != VX_DONE || io.produced != in.size())
            state.SkipWithError("job failed");
        vx_job_free(job);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(in.size()));
}

// 4-byte items in reads of 16001 bytes: an item spans nearly every buffer
// edge, so the scoop gathers one per read.
void BM_SmallItems(benchmark::State &state) {
    std::string in(1 << 20, '\0');
    for (size_t i = 0; i < in.size(); i++)
        in[i] = static_cast<char>(i * 31);
    Drive(state, EchoN4, in, 16001);
    // 1 MiB of 4-byte items is 1 << 18 of them.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (1 << 18));
}
BENCHMARK(BM_SmallItems);

void BM_PassThrough(benchmark::State &state) {
    const int record = static_cast<int>(state.range(0));
    std::string in;
    // Only whole records are appended, so the input can pass 1 MiB: records of 100000 give 11 *
    // 100004 = 1100044 bytes.
    while (in.size() < (1u << 20)) {
        unsigned char hdr[4];
        vx_put_be(hdr, record, 4);
        in.append(reinterpret_cast<char *>(hdr), 4);
        in.append(static_cast<size_t>(record), 'x');
    }
    Drive(state, PassRecord, in, 16000);
}
BENCHMARK(BM_PassThrough)->Arg(16)->Arg(1000)->Arg(100000);

void BM_SuppressedTrace(benchmark::State &state) {
    int i = 0;
    for (auto _ : state) {
        vx_log0(VX_LOG_DEBUG, __func__, "advance over %ld bytes from scoop", static_cast<long>(i));
        // Makes the compiler assume memory changed, so whatever the call reads is read again on
        // each pass.
        benchmark::ClobberMemory();
        i++;
    }
}
BENCHMARK(BM_SuppressedTrace);

}  // namespace

BENCHMARK_MAIN();
