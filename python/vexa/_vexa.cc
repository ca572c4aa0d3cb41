// vexa._vexa: the compiled core of the Python package.  It holds the jobs
// and loaded signatures of libvexa, steps jobs over Python buffers and
// files with the GIL released, and routes the library's log lines to the
// `vexa` logger.  Argument checking and the public names live in
// vexa/__init__.py; what reaches this module has been validated there, and
// it checks again whatever would otherwise reach one of the library's
// assertions or allocation aborts.
//
// GIL discipline: vx_job_iter always runs with the GIL released.  Every
// callback into Python (file objects, the log sink, growing an output
// bytes object) takes it back for the call and nothing longer.  A job is
// entered by one thread at a time: `busy` is tested and set with the GIL
// held, so a second thread (or a callback re-entering the same job) is
// refused instead of racing.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "libvexa.h"

namespace py = pybind11;

namespace {

// Most output space offered to one vx_job_iter call by feed() and
// finish().  It also bounds the patch job's basis chunk, which the job
// allocates itself (vx_alloc ends the process when that fails), so it must
// stay modest; a whole-file run offers its write size instead, which
// vexa/__init__.py bounds for the same reason.
constexpr size_t kOutWindow = 256 * 1024;
// Most input handed to one vx_job_iter call.  A job consumes all the input
// it is offered before it returns, and with little output (a signature, a
// delta of matching data) nothing else ends the call, so this bounds the
// work between two looks for a signal.
constexpr size_t kStepIn = 1024 * 1024;
// Error lines kept per thread for the exception of a failing call.
constexpr size_t kKeptLines = 16;
// A loop that runs without the GIL looks for a pending signal (Ctrl-C)
// after this many bytes of input and output, or this much time, whichever
// comes first: the bytes bound the work an interrupt waits for, the time
// a run of slow steps.
constexpr size_t kSignalBytes = 4 * 1024 * 1024;
constexpr long long kSignalNanos = 20 * 1000 * 1000;
// A progress callback is called at most once per this much input or this
// much time, whichever comes first, and once when the job is done.
constexpr long long kProgressBytes = 4 * 1024 * 1024;
constexpr long long kProgressNanos = 100 * 1000 * 1000;

long long now_nanos() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// ---- Log lines --------------------------------------------------------------

// Set once by _init; owned references, never released (the module is never
// unloaded, and the sink may run until the process ends).
PyObject *g_logger = nullptr;
PyObject *g_trace_logger = nullptr;  // `vexa.trace`: the library's debug lines
PyObject *g_make_error = nullptr;
PyObject *g_raw_io = nullptr;  // io.RawIOBase
// The thread Python runs signal handlers in: set by _init, and in a child
// after fork, whose only thread becomes the main one.
unsigned long g_main_thread = 0;

// The error lines of the current call in this thread.  Jobs run in the
// thread that called into the module, GIL or not, so the lines of one
// thread's failing step never mix with another's.
thread_local std::vector<std::string> t_error_lines;

int python_level(int level) {
    if (level <= VX_LOG_CRIT)
        return 50;  // logging.CRITICAL
    if (level == VX_LOG_ERR)
        return 10;  // raised with the exception: logged for a trace only
    if (level == VX_LOG_WARNING)
        return 30;
    if (level == VX_LOG_DEBUG)
        return 10;
    return 20;  // notice and info
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// The library's sink.  May be called with or without the GIL, from any
// thread that runs a job.
void log_sink(int level, const char *msg) {
    size_t len = strlen(msg);
    if (len > 0 && msg[len - 1] == '\n')
        len--;
    if (level <= VX_LOG_ERR) {
        if (t_error_lines.size() == kKeptLines)
            t_error_lines.erase(t_error_lines.begin());
        t_error_lines.emplace_back(msg, len);
    }
    if (g_logger == nullptr || interpreter_finalizing())
        return;
    PyGILState_STATE gil = PyGILState_Ensure();
    // A line logged while an exception is pending (a callback's, about to
    // be raised) must not disturb it.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject *text = PyUnicode_DecodeUTF8(msg, static_cast<Py_ssize_t>(len), "backslashreplace");
    PyObject *logger = level >= VX_LOG_DEBUG && g_trace_logger ? g_trace_logger : g_logger;
    if (text) {
        PyObject *r = PyObject_CallMethod(logger, "log", "iO", python_level(level), text);
        Py_XDECREF(r);
        Py_DECREF(text);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    PyGILState_Release(gil);
}

// Debug lines cost a Python call each and are written on every step, so
// the library makes them only when asked for by name: while the
// `vexa.trace` logger's own level is DEBUG (or lower, but set).  A level it
// inherits (a root logger at DEBUG for a script's --verbose) does not turn
// the trace on.  Called with the GIL at the start of every call that runs
// a job.
void sync_trace_level() {
    if (g_trace_logger == nullptr)
        return;
    PyObject *r = PyObject_GetAttrString(g_trace_logger, "level");
    long level = r ? PyLong_AsLong(r) : 0;
    Py_XDECREF(r);
    if (PyErr_Occurred())
        PyErr_Clear();
    int want = level > 0 && level <= 10 ? VX_LOG_DEBUG : VX_LOG_INFO;
    if (vx_trace_level != want)
        vx_trace_set_level(static_cast<vx_loglevel>(want));
}

// Raises the package's exception for a library result, carrying this
// thread's error lines, and for a failed read or write of a descriptor the
// system's error number and which file it was ("input", "output" or
// "basis"), for vexa/__init__.py to name.  GIL held.
[[noreturn]] void raise_result(vx_result r, int err = 0, const char *side = nullptr) {
    py::list lines;
    for (const std::string &line : t_error_lines) {
        PyObject *text = PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()),
                                              "backslashreplace");
        if (text == nullptr)
            throw py::error_already_set();
        lines.append(py::reinterpret_steal<py::str>(text));
    }
    if (g_make_error == nullptr)
        throw std::runtime_error(vx_strerror(r));
    py::object side_obj = side ? py::object(py::str(side)) : py::object(py::none());
    py::object exc = py::reinterpret_borrow<py::object>(g_make_error)(static_cast<int>(r), lines,
                                                                       err, side_obj);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// Logs through the library's facility, so that the package's own findings
// read like the library's and reach both the logger and the exception.
#define LOG_ERROR(...) vx_log0(VX_LOG_ERR, __func__, __VA_ARGS__)

// ---- Saved Python errors ------------------------------------------------------

// An exception raised by a Python callback while a job ran: kept until the
// step is over and the GIL is back, then raised in place of the library's
// result.
class SavedError {
  public:
    SavedError() = default;
    SavedError(const SavedError &) = delete;
    SavedError &operator=(const SavedError &) = delete;
    ~SavedError() { clear(); }

    bool set() const { return type_ != nullptr; }
    // GIL held; a later error does not replace the first.
    void fetch() {
        if (set()) {
            PyErr_Clear();
            return;
        }
        PyErr_Fetch(&type_, &value_, &tb_);
        if (type_ == nullptr) {  // a failure that set no exception
            type_ = PyExc_SystemError;
            Py_INCREF(type_);
            value_ = PyUnicode_FromString("callback failed without an exception");
        }
    }
    // GIL held: throws the saved error.
    [[noreturn]] void raise() {
        PyErr_Restore(type_, value_, tb_);
        type_ = value_ = tb_ = nullptr;
        throw py::error_already_set();
    }
    void clear() {
        if (!set())
            return;
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(tb_);
        type_ = value_ = tb_ = nullptr;
    }

  private:
    PyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
};

// Sets a Python exception of `type` (GIL held) and saves it.
void save_new_error(SavedError &saved, PyObject *type, const char *text) {
    PyErr_SetString(type, text);
    saved.fetch();
}

// ---- A held buffer ------------------------------------------------------------

// A C-contiguous buffer of a Python object, held (and the object with it)
// until released.  While held, a bytearray cannot be resized, so the
// pointer stays valid without the GIL.
class HeldBuffer {
  public:
    HeldBuffer() { memset(&view_, 0, sizeof view_); }
    HeldBuffer(const HeldBuffer &) = delete;
    HeldBuffer &operator=(const HeldBuffer &) = delete;
    ~HeldBuffer() { release(); }

    // GIL held; throws TypeError for objects without a contiguous buffer.
    void hold(PyObject *obj) {
        release();
        if (PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE) != 0) {
            PyErr_Clear();
            memset(&view_, 0, sizeof view_);
            throw py::type_error(std::string("a contiguous bytes-like object is required, not '") +
                                 Py_TYPE(obj)->tp_name + "'");
        }
        held_ = true;
    }
    // GIL held.
    void release() {
        if (held_)
            PyBuffer_Release(&view_);
        held_ = false;
        memset(&view_, 0, sizeof view_);
    }
    bool held() const { return held_; }
    PyObject *obj() const { return view_.obj; }
    const char *data() const { return static_cast<const char *>(view_.buf); }
    size_t size() const { return held_ ? static_cast<size_t>(view_.len) : 0; }

  private:
    Py_buffer view_;
    bool held_ = false;
};

// Input handed over by feed() and not yet consumed.  During a call it is
// the caller's buffer, held.  What is left when a call stops at max_length
// is kept past the call: a bytes object by reference (it cannot change),
// anything else copied into `own_`, so that the caller's buffer is neither
// kept locked (a bytearray could not be resized) nor read later.  Input fed
// while some is kept is appended to `own_`, which drops its consumed front
// before it grows: a caller who keeps feeding without taking the output
// waiting copies each byte a bounded number of times, not once per call.
class Pending {
  public:
    Pending() = default;
    Pending(const Pending &) = delete;
    Pending &operator=(const Pending &) = delete;

    bool empty() const { return size() == 0; }
    // The unconsumed bytes; valid without the GIL until the next add(),
    // keep() or clear().
    const char *data() const { return (held_.held() ? held_.data() : own_.data()) + off_; }
    size_t size() const { return (held_.held() ? held_.size() : own_.size()) - off_; }
    void consume(size_t n) { off_ += n; }

    // GIL held: `incoming` (held by the caller for the call) follows what
    // is kept.
    void add(const HeldBuffer &incoming) {
        if (incoming.size() == 0)
            return;
        if (empty()) {
            clear();
            held_.hold(incoming.obj());
            return;
        }
        if (held_.held()) {
            own_.assign(data(), data() + size());
            held_.release();
            off_ = 0;
        } else if (off_ >= own_.size() / 2) {
            own_.erase(own_.begin(), own_.begin() + static_cast<std::ptrdiff_t>(off_));
            off_ = 0;
        }
        own_.insert(own_.end(), incoming.data(), incoming.data() + incoming.size());
    }
    // GIL held, at the end of a call: keeps what is left as described above.
    void keep() {
        if (empty()) {
            clear();
        } else if (held_.held() && !PyBytes_CheckExact(held_.obj())) {
            own_.assign(data(), data() + size());
            held_.release();
            off_ = 0;
        }
    }
    // GIL held.
    void clear() {
        held_.release();
        std::vector<char>().swap(own_);
        off_ = 0;
    }

  private:
    HeldBuffer held_;        // the caller's buffer, when it is the one read
    std::vector<char> own_;  // else a copy of what was left
    size_t off_ = 0;         // consumed bytes at the front of either
};

// ---- Signals ---------------------------------------------------------------------

// Decides when a loop that works without the GIL looks for a pending
// signal.  Python runs signal handlers in the main thread only, and
// PyErr_CheckSignals does nothing in any other, so other threads never
// take the GIL for it.
class SignalCheck {
  public:
    // GIL held.
    SignalCheck() : main_(PyThread_get_thread_ident() == g_main_thread), last_(now()) {}

    // Without GIL: counts `moved` bytes of input and output.  True when a
    // signal handler raised; its exception is then kept in `saved`.
    bool interrupted(size_t moved, SavedError &saved) {
        if (!main_)
            return false;
        bytes_ += moved;
        if (bytes_ < kSignalBytes && now() - last_ < kSignalNanos)
            return false;
        return look(saved);
    }
    // Without GIL, after a system call was interrupted (EINTR, or a write
    // cut short): a signal may have come, and a call that waits for a pipe
    // may wait for ever, so look at once before the call is made again.
    bool interrupted_call(SavedError &saved) { return main_ && look(saved); }

  private:
    bool look(SavedError &saved) {
        bytes_ = 0;
        last_ = now();
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() == 0)
            return false;
        saved.fetch();
        return true;
    }

    static long long now() { return now_nanos(); }

    bool main_;
    size_t bytes_ = 0;  // since the last look
    long long last_;    // when it was, in nanoseconds
};

// ---- Signatures -----------------------------------------------------------------

// The library's counts, with the bytes in and out that the package counts
// itself as it moves them.
py::tuple stats_tuple(const vx_stats_t &s, long long in_bytes, long long out_bytes) {
    py::object op = s.op ? py::object(py::str(s.op)) : py::object(py::none());
    return py::make_tuple(op, s.lit_cmds, s.lit_bytes, s.lit_cmdbytes, s.copy_cmds, s.copy_bytes,
                          s.copy_cmdbytes, s.sig_cmds, s.sig_bytes, s.false_matches, s.sig_blocks,
                          static_cast<unsigned long long>(s.block_len), in_bytes, out_bytes);
}

// A loaded and indexed signature set.  Nothing changes it after loading, so
// any number of delta jobs in any threads may search it at once; each holds
// a reference, so it outlives them.
struct Signature {
    vx_signature_t *sig = nullptr;
    vx_stats_t load_stats{};
    long long load_in_bytes = 0;
    int block_len = 0, strong_len = 0, count = 0;

    Signature() = default;
    Signature(const Signature &) = delete;
    Signature &operator=(const Signature &) = delete;
    ~Signature() {
        if (sig)
            vx_free_sumset(sig);
    }
};

// The signature header: magic, block length, strong sum length, each a
// 4-byte big-endian integer.
constexpr size_t kSigHeader = 12;

uint32_t be32(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// ---- Jobs -------------------------------------------------------------------------

enum class Kind { Signature, LoadSig, Delta, Patch };
enum class BasisKind { None, Fd, Buffer, File };

// The source and sink of a whole-file run.
struct Source {
    size_t read_size = 0;        // bytes asked for per read
    int fd = -1;                 // >= 0: read(2) from this descriptor
    HeldBuffer data;             // whole input in memory
    bool is_data = false;
    size_t data_off = 0;         // of `data`, handed to the job so far
    PyObject *file = nullptr;    // else a Python file object (borrowed for the run)
    bool use_readinto = false;
    PyObject *bytearray = nullptr;  // owned: readinto target
    PyObject *memview = nullptr;    // owned: memoryview of bytearray
    HeldBuffer chunk;               // what read() returned, until consumed
    ~Source() {
        Py_XDECREF(memview);
        Py_XDECREF(bytearray);
    }
};

struct Sink {
    int fd = -1;
    PyObject *file = nullptr;  // borrowed for the run
    bool none = true;
    // The file's write() copies what it is given before it returns (a
    // type of the io module's own), so it may be handed a view of our
    // buffer instead of a bytes copy.
    bool copies = false;
};

struct Job {
    vx_job_t *job = nullptr;
    Kind kind;
    bool busy = false;
    bool done = false;
    bool failed = false;
    bool closed = false;
    bool input_ended = false;  // finish() was called
    bool more_output = false;  // stopped at max_length: output may follow without input

    // Input handed over by feed() and not yet consumed (only after a call
    // stopped at max_length).
    Pending pending;

    // What the job borrows, kept alive for its whole life.
    py::object keep;
    vx_signature_t *loading = nullptr;  // the loader's set until finish() takes it
    int sig_block_len = 0;              // signature job: for the output estimate
    int sig_strong_len = 0;
    // The loader's first bytes, the signature header: the set is opaque, so
    // its strong sum length is read here as the bytes pass.
    unsigned char header[kSigHeader];
    size_t header_len = 0;

    // The patch job's basis.
    BasisKind basis_kind = BasisKind::None;
    int basis_fd = -1;
    HeldBuffer basis_buf;
    PyObject *basis_file = nullptr;      // borrowed from `keep`
    bool basis_readinto = false;
    PyObject *basis_scratch = nullptr;   // owned bytearray of kOutWindow bytes
    PyObject *basis_chunk = nullptr;     // owned: the last read() result

    SavedError cb_error;

    // Bytes the job has consumed and made, counted here as they move.
    long long in_bytes = 0, out_bytes = 0;
    // After the job is done: the input that followed its end, as fed.
    std::string unused;
    // The system's error of a failed read or write of a descriptor, and
    // which file it was: "input", "output" or "basis".
    int io_errno = 0;
    const char *io_side = nullptr;

    // progress(done, total): a callable or None, and the input length when
    // known (else -1); the input count and the time it was last called.
    py::object progress;
    long long progress_total = -1;
    long long progress_at = 0, progress_ns = 0;

    explicit Job(Kind k) : kind(k) {}
    Job(const Job &) = delete;
    Job &operator=(const Job &) = delete;
    ~Job() { free_job(); }

    void free_job() {
        if (job)
            vx_job_free(job);
        job = nullptr;
        if (loading)
            vx_free_sumset(loading);
        loading = nullptr;
        Py_XDECREF(basis_scratch);
        basis_scratch = nullptr;
        Py_XDECREF(basis_chunk);
        basis_chunk = nullptr;
        basis_buf.release();
        pending.clear();
        progress = py::object();
    }
};

// Calls the progress callback with the bytes consumed so far.  GIL held.
// False when it raised (the exception is kept in j.cb_error).
bool progress_call(Job &j) {
    j.progress_at = j.in_bytes;
    j.progress_ns = now_nanos();
    py::object total =
        j.progress_total >= 0 ? py::object(py::int_(j.progress_total)) : py::object(py::none());
    PyObject *r = PyObject_CallFunctionObjArgs(j.progress.ptr(), py::int_(j.in_bytes).ptr(),
                                               total.ptr(), nullptr);
    if (r == nullptr) {
        j.cb_error.fetch();
        return false;
    }
    Py_DECREF(r);
    return true;
}

// Without GIL, after a step: calls the progress callback when one is set
// and it is due.  Without one it costs a test.  False when it raised.
bool progress_tick(Job &j) {
    if (!j.progress)
        return true;
    if (j.in_bytes - j.progress_at < kProgressBytes && now_nanos() - j.progress_ns < kProgressNanos)
        return true;
    if (j.in_bytes == j.progress_at)
        return true;  // nothing new to tell
    py::gil_scoped_acquire gil;
    return progress_call(j);
}

// Keeps the header bytes among the `consumed` bytes the loader took at p.
void snoop_header(Job &j, const char *p, size_t consumed) {
    if (j.kind != Kind::LoadSig || j.header_len == kSigHeader || consumed == 0)
        return;
    size_t take = kSigHeader - j.header_len;
    if (take > consumed)
        take = consumed;
    memcpy(j.header + j.header_len, p, take);
    j.header_len += take;
}

// ---- The patch job's basis -------------------------------------------------------

// The copy callback for every kind of basis.  Honours the contract the
// job relies on: VX_DONE delivers 1 to *len bytes.
vx_result copy_basis(void *opaque, vx_long_t pos, size_t *len, void **buf) {
    Job *j = static_cast<Job *>(opaque);
    switch (j->basis_kind) {
    case BasisKind::Fd: {
        ssize_t got;
        do {
            got = pread(j->basis_fd, *buf, *len, static_cast<off_t>(pos));
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            j->io_errno = errno;
            j->io_side = "basis";
            LOG_ERROR("error reading basis at offset %lld: %s", pos, strerror(errno));
            return VX_IO_ERROR;
        }
        if (got == 0) {
            LOG_ERROR("unexpected end of basis at offset %lld", pos);
            return VX_INPUT_ENDED;
        }
        *len = static_cast<size_t>(got);
        return VX_DONE;
    }
    case BasisKind::Buffer: {
        size_t size = j->basis_buf.size();
        if (pos < 0 || static_cast<unsigned long long>(pos) >= size) {
            LOG_ERROR("unexpected end of basis at offset %lld", pos);
            return VX_INPUT_ENDED;
        }
        size_t left = size - static_cast<size_t>(pos);
        if (*len > left)
            *len = left;
        *buf = const_cast<char *>(j->basis_buf.data()) + pos;
        return VX_DONE;
    }
    case BasisKind::File: {
        if (j->cb_error.set())
            return VX_IO_ERROR;
        PyGILState_STATE gil = PyGILState_Ensure();
        vx_result result = VX_IO_ERROR;
        size_t want = *len;
        PyObject *r = PyObject_CallMethod(j->basis_file, "seek", "L", static_cast<long long>(pos));
        if (r == nullptr) {
            j->cb_error.fetch();
        } else {
            Py_DECREF(r);
            if (j->basis_readinto) {
                if (want > kOutWindow)
                    want = kOutWindow;
                PyObject *mv = PyMemoryView_FromObject(j->basis_scratch);
                PyObject *part = mv ? PySequence_GetSlice(mv, 0, static_cast<Py_ssize_t>(want))
                                    : nullptr;
                r = part ? PyObject_CallMethod(j->basis_file, "readinto", "O", part) : nullptr;
                Py_XDECREF(part);
                Py_XDECREF(mv);
                if (r == nullptr) {
                    j->cb_error.fetch();
                } else if (r == Py_None) {
                    save_new_error(j->cb_error, PyExc_BlockingIOError,
                                   "basis readinto() returned None: the file is non-blocking");
                } else {
                    long long got = PyLong_AsLongLong(r);
                    if (got == -1 && PyErr_Occurred()) {
                        j->cb_error.fetch();
                    } else if (got < 0 || static_cast<unsigned long long>(got) > want) {
                        save_new_error(j->cb_error, PyExc_ValueError,
                                       "basis readinto() returned a count outside the buffer");
                    } else if (got == 0) {
                        LOG_ERROR("unexpected end of basis at offset %lld", pos);
                        result = VX_INPUT_ENDED;
                    } else {
                        *buf = PyByteArray_AS_STRING(j->basis_scratch);
                        *len = static_cast<size_t>(got);
                        result = VX_DONE;
                    }
                }
                Py_XDECREF(r);
            } else {
                r = PyObject_CallMethod(j->basis_file, "read", "n", static_cast<Py_ssize_t>(want));
                if (r == nullptr) {
                    j->cb_error.fetch();
                } else if (r == Py_None) {
                    save_new_error(j->cb_error, PyExc_BlockingIOError,
                                   "basis read() returned None: the file is non-blocking");
                    Py_DECREF(r);
                } else if (!PyBytes_Check(r)) {
                    save_new_error(j->cb_error, PyExc_TypeError,
                                   "basis read() must return bytes");
                    Py_DECREF(r);
                } else {
                    size_t got = static_cast<size_t>(PyBytes_GET_SIZE(r));
                    if (got > want) {
                        save_new_error(j->cb_error, PyExc_ValueError,
                                       "basis read() returned more bytes than asked");
                        Py_DECREF(r);
                    } else if (got == 0) {
                        LOG_ERROR("unexpected end of basis at offset %lld", pos);
                        result = VX_INPUT_ENDED;
                        Py_DECREF(r);
                    } else {
                        // Immutable and ours until the next call: the job
                        // copies the bytes out before it asks again.
                        Py_XDECREF(j->basis_chunk);
                        j->basis_chunk = r;
                        *buf = PyBytes_AS_STRING(r);
                        *len = got;
                        result = VX_DONE;
                    }
                }
            }
        }
        PyGILState_Release(gil);
        return result;
    }
    case BasisKind::None:
        break;
    }
    LOG_ERROR("patch job has no basis");
    return VX_PARAM_ERROR;
}

// ---- Stepping --------------------------------------------------------------------

// Takes the job for one call: refuses a job that is in use, closed or
// failed.  GIL held.
class Entry {
  public:
    explicit Entry(Job &j) : j_(j) {
        if (j.busy)
            throw std::runtime_error("the job is already running in another call");
        if (j.closed)
            throw py::value_error("the job is closed");
        if (j.failed)
            throw py::value_error("the job has failed");
        j.busy = true;
        t_error_lines.clear();
        sync_trace_level();
    }
    ~Entry() { j_.busy = false; }

  private:
    Job &j_;
};

// A growing bytes object for the output of one feed() or finish().  It is
// filled without the GIL: nothing else can see it until it is returned.
class OutBytes {
  public:
    ~OutBytes() { Py_XDECREF(obj_); }
    // GIL held.
    bool reserve(size_t cap) {
        if (cap == 0)
            cap = 1;
        if (obj_ == nullptr) {
            obj_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cap));
        } else if (_PyBytes_Resize(&obj_, static_cast<Py_ssize_t>(cap)) != 0) {
            obj_ = nullptr;
        }
        if (obj_ == nullptr)
            return false;
        cap_ = cap;
        return true;
    }
    char *end() { return PyBytes_AS_STRING(obj_) + used_; }
    size_t room() const { return cap_ - used_; }
    size_t used() const { return used_; }
    void add(size_t n) { used_ += n; }
    // GIL held: the bytes made so far, trimmed.
    py::bytes take() {
        if (obj_ == nullptr || used_ == 0)
            return py::bytes("", 0);
        if (used_ != cap_ && _PyBytes_Resize(&obj_, static_cast<Py_ssize_t>(used_)) != 0) {
            obj_ = nullptr;
            throw py::error_already_set();
        }
        PyObject *o = obj_;
        obj_ = nullptr;
        return py::reinterpret_steal<py::bytes>(o);
    }

  private:
    PyObject *obj_ = nullptr;
    size_t used_ = 0, cap_ = 0;
};

// How a stepping loop ended, beyond the library's result.
enum class Stop { Result, NeedInput, Limit, Stalled, PyError, Signal };

// Runs the job over the pending input (and the end of input when `eof`),
// appending at most `limit` output bytes to `out`.  GIL held on entry and
// exit, released while the job works.
Stop step_buffer(Job &j, bool eof, size_t limit, OutBytes &out, vx_result &result) {
    const bool has_output = j.kind != Kind::LoadSig;
    const size_t in_len = j.pending.size();
    if (has_output) {
        // A first guess at the output, so that most calls never grow it:
        // a signature is small beside its input; the others are not.
        size_t guess = in_len + 4096;
        if (j.kind == Kind::Signature)
            guess = in_len / static_cast<size_t>(j.sig_block_len) *
                        static_cast<size_t>(4 + j.sig_strong_len) + 64;
        if (guess > limit)
            guess = limit;
        if (!out.reserve(guess))
            throw py::error_already_set();
    }
    Stop stop = Stop::Result;
    result = VX_DONE;
    SignalCheck signals;
    // Steps in a row that moved nothing at the end of the input.  One such
    // step is no stall: a job that ends in it leaves its last bytes in the
    // tube (VX_BLOCKED) for the next step to write.
    int idle = 0;
    {
        py::gil_scoped_release nogil;
        vx_buffers_t b;
        for (;;) {
            size_t window = 0;
            if (has_output) {
                size_t left = limit - out.used();
                if (out.room() == 0 && left > 0) {
                    size_t cap = out.used() + (out.used() < kOutWindow ? kOutWindow : out.used());
                    if (cap - out.used() > left)
                        cap = out.used() + left;
                    py::gil_scoped_acquire gil;
                    if (!out.reserve(cap)) {
                        j.cb_error.fetch();
                        stop = Stop::PyError;
                        break;
                    }
                }
                window = out.room() < left ? out.room() : left;
                if (window > kOutWindow)
                    window = kOutWindow;
            }
            size_t rest = j.pending.size();
            size_t avail = rest < kStepIn ? rest : kStepIn;
            b.next_in = const_cast<char *>(j.pending.data());
            b.avail_in = avail;
            b.eof_in = eof && avail == rest ? 1 : 0;
            b.next_out = has_output ? out.end() : nullptr;
            b.avail_out = window;

            result = vx_job_iter(j.job, &b);
            size_t consumed = avail - b.avail_in;
            size_t produced = window - b.avail_out;
            snoop_header(j, j.pending.data(), consumed);
            j.pending.consume(consumed);
            out.add(produced);
            j.in_bytes += static_cast<long long>(consumed);
            j.out_bytes += static_cast<long long>(produced);

            if (result == VX_DONE)
                break;
            if (result != VX_BLOCKED) {
                stop = j.cb_error.set() ? Stop::PyError : Stop::Result;
                break;
            }
            if (has_output && out.used() == limit) {
                stop = Stop::Limit;
                break;
            }
            if (j.pending.empty() && (!has_output || b.avail_out > 0)) {
                // The job wants input.
                if (!eof) {
                    stop = Stop::NeedInput;
                    break;
                }
                idle = consumed == 0 && produced == 0 ? idle + 1 : 0;
                if (idle == 2) {
                    stop = Stop::Stalled;
                    break;
                }
            }
            if (signals.interrupted(consumed + produced, j.cb_error)) {
                stop = Stop::Signal;
                break;
            }
            if (!progress_tick(j)) {
                stop = Stop::PyError;
                break;
            }
        }
    }
    return stop;
}

// At the job's end: what it took into its own buffers and did not use goes
// back in front of what was never handed to it, uncounted.  `rest` is the
// input left after the last step.  GIL held.
void keep_unused(Job &j, const char *rest, size_t rest_len) {
    const void *held = nullptr;
    size_t n = vx_scoop_unused(j.job, &held);
    j.in_bytes -= static_cast<long long>(n);
    j.unused.clear();
    if (n > 0)
        j.unused.append(static_cast<const char *>(held), n);
    if (rest_len > 0)
        j.unused.append(rest, rest_len);
}

// Turns a loop's end into the job's state; raises for failures.  GIL held.
void settle(Job &j, Stop stop, vx_result result) {
    j.pending.keep();
    j.more_output = stop == Stop::Limit;
    switch (stop) {
    case Stop::Result:
        if (result == VX_DONE) {
            j.done = true;
            keep_unused(j, j.pending.data(), j.pending.size());
            j.pending.clear();
            if (j.progress && !progress_call(j)) {
                j.failed = true;
                j.cb_error.raise();
            }
            return;
        }
        j.failed = true;
        raise_result(result, j.io_errno, j.io_side);
    case Stop::NeedInput:
    case Stop::Limit:
        return;
    case Stop::Stalled:
        j.failed = true;
        vx_log0(VX_LOG_ERR, "vexa", "%s job made no progress at the end of its input",
                j.kind == Kind::Signature ? "signature"
                : j.kind == Kind::LoadSig ? "loadsig"
                : j.kind == Kind::Delta   ? "delta"
                                          : "patch");
        raise_result(VX_INTERNAL_ERROR);
    case Stop::PyError:
    case Stop::Signal:
        j.failed = true;
        j.cb_error.raise();
    }
}

size_t limit_of(long long max_length) {
    if (max_length < 0)
        return SIZE_MAX;
    if (max_length == 0)
        throw py::value_error("max_length must be positive, or -1 for no limit");
    return static_cast<size_t>(max_length);
}

py::bytes job_feed(Job &j, py::handle data, long long max_length) {
    size_t limit = limit_of(max_length);
    Entry entry(j);
    if (j.input_ended)
        throw py::value_error("finish() was called: the job takes no more input");
    HeldBuffer incoming;
    incoming.hold(data.ptr());
    if (j.done) {
        // What follows the end is not read: it is kept as unused data.
        if (incoming.size() > 0)
            j.unused.append(incoming.data(), incoming.size());
        return py::bytes("", 0);
    }
    j.pending.add(incoming);
    incoming.release();
    OutBytes out;
    vx_result result;
    Stop stop;
    try {
        stop = step_buffer(j, false, limit, out, result);
    } catch (...) {
        j.pending.keep();  // the caller's buffer is not held past the call
        throw;
    }
    settle(j, stop, result);
    return out.take();
}

py::bytes job_finish(Job &j, long long max_length) {
    size_t limit = limit_of(max_length);
    Entry entry(j);
    j.input_ended = true;
    if (j.done)
        return py::bytes("", 0);
    OutBytes out;
    vx_result result;
    Stop stop = step_buffer(j, true, limit, out, result);
    settle(j, stop, result);
    return out.take();
}

// ---- Whole-file runs ------------------------------------------------------------------

// Refills the input.  Returns false with the error kept in `j.cb_error`
// (Python) or `result` (library-style, logged) on failure.  Without GIL.
bool fill(Job &j, Source &src, vx_buffers_t &b, char *fdbuf, SignalCheck &signals,
          vx_result &result) {
    if (src.is_data) {
        size_t rest = src.data.size() - src.data_off;
        size_t n = rest < kStepIn ? rest : kStepIn;
        b.next_in = const_cast<char *>(src.data.data()) + src.data_off;
        b.avail_in = n;
        src.data_off += n;
        b.eof_in = src.data_off == src.data.size() ? 1 : 0;
        return true;
    }
    if (src.fd >= 0) {
        ssize_t got;
        do {
            got = read(src.fd, fdbuf, src.read_size);
        } while (got < 0 && errno == EINTR && !signals.interrupted_call(j.cb_error));
        if (j.cb_error.set())
            return false;
        if (got < 0) {
            j.io_errno = errno;
            j.io_side = "input";
            LOG_ERROR("error filling buf from file: %s", strerror(errno));
            result = VX_IO_ERROR;
            return false;
        }
        if (got == 0)
            b.eof_in = 1;
        b.next_in = fdbuf;
        b.avail_in = static_cast<size_t>(got);
        return true;
    }
    py::gil_scoped_acquire gil;
    src.chunk.release();
    if (PyErr_CheckSignals() != 0) {
        j.cb_error.fetch();
        return false;
    }
    PyObject *r;
    if (src.use_readinto)
        r = PyObject_CallMethod(src.file, "readinto", "O", src.memview);
    else
        r = PyObject_CallMethod(src.file, "read", "n", static_cast<Py_ssize_t>(src.read_size));
    if (r == nullptr) {
        j.cb_error.fetch();
        return false;
    }
    py::object owned = py::reinterpret_steal<py::object>(r);
    if (r == Py_None) {
        save_new_error(j.cb_error, PyExc_BlockingIOError,
                       "read returned None: the file is non-blocking");
        return false;
    }
    size_t got;
    if (src.use_readinto) {
        long long n = PyLong_AsLongLong(r);
        if (n == -1 && PyErr_Occurred()) {
            j.cb_error.fetch();
            return false;
        }
        if (n < 0 || static_cast<unsigned long long>(n) > src.read_size) {
            save_new_error(j.cb_error, PyExc_ValueError,
                           "readinto() returned a count outside the buffer");
            return false;
        }
        got = static_cast<size_t>(n);
        b.next_in = PyByteArray_AS_STRING(src.bytearray);
    } else {
        if (PyUnicode_Check(r)) {
            save_new_error(j.cb_error, PyExc_TypeError,
                           "read() returned str: the file must be opened in binary mode");
            return false;
        }
        try {
            src.chunk.hold(r);
        } catch (py::error_already_set &) {
            j.cb_error.fetch();
            return false;
        } catch (py::type_error &) {
            save_new_error(j.cb_error, PyExc_TypeError, "read() must return bytes");
            return false;
        }
        got = src.chunk.size();
        if (got > src.read_size) {
            save_new_error(j.cb_error, PyExc_ValueError, "read() returned more bytes than asked");
            src.chunk.release();
            return false;
        }
        b.next_in = const_cast<char *>(src.chunk.data());
    }
    b.avail_in = got;
    if (got == 0)
        b.eof_in = 1;
    return true;
}

// Lets go of a chunk given to write(): a view of our buffer is released,
// so that nothing can read the buffer through it once it is reused.
// An exception pending (write's, about to be kept) is left as it was.
void drop_chunk(PyObject *chunk, bool view) {
    if (view) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject *r = PyObject_CallMethod(chunk, "release", nullptr);
        if (r == nullptr)
            PyErr_Clear();
        Py_XDECREF(r);
        PyErr_Restore(type, value, tb);
    }
    Py_DECREF(chunk);
}

// Writes `n` output bytes.  Same error convention as fill().  Without GIL.
bool drain(Job &j, Sink &dst, const char *p, size_t n, SignalCheck &signals, vx_result &result) {
    if (n == 0)
        return true;
    if (dst.fd >= 0) {
        while (n > 0) {
            ssize_t put = write(dst.fd, p, n);
            if (put < 0 && errno == EINTR) {
                if (signals.interrupted_call(j.cb_error))
                    return false;
                continue;
            }
            if (put <= 0) {
                j.io_errno = put < 0 ? errno : EIO;
                j.io_side = "output";
                LOG_ERROR("error draining buf to file: %s", put < 0 ? strerror(errno) : "nothing written");
                result = VX_IO_ERROR;
                return false;
            }
            p += put;
            n -= static_cast<size_t>(put);
            // A pipe or socket cut short a write that a signal interrupted
            // after some bytes went: the signal is seen here, or the next
            // write may wait for ever.
            if (n > 0 && signals.interrupted_call(j.cb_error))
                return false;
        }
        return true;
    }
    py::gil_scoped_acquire gil;
    // Bytes, not a view of our buffer: a writer may keep what it is given,
    // unless it is known to copy.
    PyObject *chunk = dst.copies ? PyMemoryView_FromMemory(const_cast<char *>(p),
                                                           static_cast<Py_ssize_t>(n), PyBUF_READ)
                                 : PyBytes_FromStringAndSize(p, static_cast<Py_ssize_t>(n));
    if (chunk == nullptr) {
        j.cb_error.fetch();
        return false;
    }
    size_t off = 0;
    while (off < n) {
        PyObject *part = chunk;
        if (off > 0) {
            PyObject *mv = PyMemoryView_FromObject(chunk);
            part = mv ? PySequence_GetSlice(mv, static_cast<Py_ssize_t>(off),
                                            static_cast<Py_ssize_t>(n))
                      : nullptr;
            Py_XDECREF(mv);
            if (part == nullptr) {
                drop_chunk(chunk, dst.copies);
                j.cb_error.fetch();
                return false;
            }
        }
        PyObject *r = PyObject_CallMethod(dst.file, "write", "O", part);
        if (part != chunk)
            Py_DECREF(part);
        if (r == nullptr) {
            drop_chunk(chunk, dst.copies);
            j.cb_error.fetch();
            return false;
        }
        if (r == Py_None) {
            // Many writers return nothing and take everything; a raw file
            // returns None only when it would block.
            Py_DECREF(r);
            int raw = g_raw_io ? PyObject_IsInstance(dst.file, g_raw_io) : 0;
            if (raw == 0) {
                off = n;
                break;
            }
            drop_chunk(chunk, dst.copies);
            if (raw < 0)
                j.cb_error.fetch();
            else
                save_new_error(j.cb_error, PyExc_BlockingIOError,
                               "write returned None: the file is non-blocking");
            return false;
        }
        long long put = PyLong_Check(r) ? PyLong_AsLongLong(r) : static_cast<long long>(n - off);
        Py_DECREF(r);
        if (put == -1 && PyErr_Occurred()) {
            drop_chunk(chunk, dst.copies);
            j.cb_error.fetch();
            return false;
        }
        if (put <= 0 || static_cast<unsigned long long>(put) > n - off) {
            drop_chunk(chunk, dst.copies);
            save_new_error(j.cb_error, PyExc_OSError, "write() accepted no bytes");
            return false;
        }
        off += static_cast<size_t>(put);
    }
    drop_chunk(chunk, dst.copies);
    return true;
}

// Sets up a source from what vexa/__init__.py passes: an int descriptor, a
// memoryview of the data, or a binary file object.  GIL held.
void open_source(Source &src, py::handle obj) {
    if (PyLong_Check(obj.ptr())) {
        src.fd = obj.cast<int>();
        if (src.fd < 0)
            throw py::value_error("negative file descriptor");
        return;
    }
    if (PyMemoryView_Check(obj.ptr())) {
        src.data.hold(obj.ptr());
        src.is_data = true;
        return;
    }
    src.file = obj.ptr();
    src.use_readinto = PyObject_HasAttrString(obj.ptr(), "readinto");
    if (src.use_readinto) {
        src.bytearray =
            PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(src.read_size));
        if (src.bytearray)
            src.memview = PyMemoryView_FromObject(src.bytearray);
        if (!src.memview)
            throw py::error_already_set();
    }
}

void open_sink(Sink &dst, py::handle obj) {
    if (obj.is_none())
        return;
    dst.none = false;
    if (PyLong_Check(obj.ptr())) {
        dst.fd = obj.cast<int>();
        if (dst.fd < 0)
            throw py::value_error("negative file descriptor");
        return;
    }
    dst.file = obj.ptr();
    PyTypeObject *t = Py_TYPE(obj.ptr());
    for (const char *name : {"BytesIO", "FileIO", "BufferedWriter", "BufferedRandom"}) {
        py::object io_type = py::module_::import("io").attr(name);
        if (reinterpret_cast<PyObject *>(t) == io_type.ptr())
            dst.copies = true;
    }
}

// Runs the job to its end from `src` to `dst`, in fixed memory: reads of
// `read_size` bytes, output `write_size` bytes at a time (vexa/__init__.py
// bounds both).
void job_run(Job &j, py::handle src_obj, py::handle dst_obj, size_t read_size, size_t write_size) {
    Entry entry(j);
    if (j.done || j.input_ended || !j.pending.empty())
        throw py::value_error("run() needs a job that has not been fed");
    if (read_size < 1 || write_size < 1)
        throw py::value_error("read and write sizes must be positive");
    Source src;
    Sink dst;
    src.read_size = read_size;
    open_source(src, src_obj);
    open_sink(dst, dst_obj);
    const bool has_output = j.kind != Kind::LoadSig;
    if (has_output && dst.none)
        throw py::value_error("this job needs an output");
    j.input_ended = true;

    std::vector<char> inbuf(src.fd >= 0 ? read_size : 0);
    std::vector<char> outbuf(has_output ? write_size : 0);
    vx_result result = VX_DONE;
    Stop stop = Stop::Result;
    SignalCheck signals;
    int idle = 0;  // as in step_buffer
    {
        py::gil_scoped_release nogil;
        vx_buffers_t b;
        memset(&b, 0, sizeof b);
        for (;;) {
            if (!b.eof_in && b.avail_in == 0 && !fill(j, src, b, inbuf.data(), signals, result)) {
                stop = j.cb_error.set() ? Stop::PyError : Stop::Result;
                break;
            }
            size_t avail = b.avail_in;
            const char *in_at = b.next_in;
            b.next_out = has_output ? outbuf.data() : nullptr;
            b.avail_out = has_output ? write_size : 0;
            result = vx_job_iter(j.job, &b);
            snoop_header(j, in_at, avail - b.avail_in);
            size_t produced = has_output ? write_size - b.avail_out : 0;
            j.in_bytes += static_cast<long long>(avail - b.avail_in);
            j.out_bytes += static_cast<long long>(produced);
            if (result != VX_DONE && result != VX_BLOCKED) {
                // Output of the failing step is not delivered, as the
                // library's own driver does.
                stop = j.cb_error.set() ? Stop::PyError : Stop::Result;
                break;
            }
            if (!drain(j, dst, outbuf.data(), produced, signals, result)) {
                stop = j.cb_error.set() ? Stop::PyError : Stop::Result;
                break;
            }
            if (result == VX_DONE)
                break;
            idle = b.eof_in && b.avail_in == 0 && avail == 0 && produced == 0 ? idle + 1 : 0;
            if (idle == 2) {
                stop = Stop::Stalled;
                break;
            }
            if (signals.interrupted(avail - b.avail_in + produced, j.cb_error)) {
                stop = Stop::Signal;
                break;
            }
            if (!progress_tick(j)) {
                stop = Stop::PyError;
                break;
            }
        }
    }
    src.chunk.release();
    settle(j, stop, result);
}

// ---- Construction -------------------------------------------------------------------

std::unique_ptr<Job> new_signature_job(int block_len, int strong_len) {
    sync_trace_level();
    // vexa/__init__.py refuses these first; vx_sig_begin would abort.
    if (block_len < 1)
        throw py::value_error("block_len must be at least 1");
    if (strong_len < 1 || strong_len > VX_MD4_LENGTH)
        throw py::value_error("strong_len must be from 1 to 16");
    auto j = std::make_unique<Job>(Kind::Signature);
    j->sig_block_len = block_len;
    j->sig_strong_len = strong_len;
    j->job = vx_sig_begin(static_cast<size_t>(block_len), static_cast<size_t>(strong_len));
    return j;
}

std::unique_ptr<Job> new_loadsig_job() {
    sync_trace_level();
    auto j = std::make_unique<Job>(Kind::LoadSig);
    j->job = vx_loadsig_begin(&j->loading);
    return j;
}

// `checked`: the delta ends with a checksum record of the new file.
std::unique_ptr<Job> new_delta_job(py::object sig_obj, bool checked) {
    sync_trace_level();
    Signature &s = sig_obj.cast<Signature &>();
    auto j = std::make_unique<Job>(Kind::Delta);
    t_error_lines.clear();
    j->job = checked ? vx_delta_begin_checked(s.sig) : vx_delta_begin(s.sig);
    if (j->job == nullptr)
        raise_result(VX_PARAM_ERROR);
    j->keep = sig_obj;
    return j;
}

// `kind`: "fd" (an int; `owner` is the open file, kept alive), "buffer" (a
// memoryview) or "file" (a seekable binary file object).  `checked`: the
// job reads on after END and checks a checksum record if one follows, so
// it ends on the record or at the end of input rather than at END.
std::unique_ptr<Job> new_patch_job(const std::string &kind, py::object basis, py::object owner,
                                   bool checked) {
    sync_trace_level();
    auto j = std::make_unique<Job>(Kind::Patch);
    if (kind == "fd") {
        j->basis_kind = BasisKind::Fd;
        j->basis_fd = basis.cast<int>();
        if (j->basis_fd < 0)
            throw py::value_error("negative file descriptor");
        j->keep = owner;
    } else if (kind == "buffer") {
        j->basis_kind = BasisKind::Buffer;
        j->basis_buf.hold(basis.ptr());
        j->keep = basis;
    } else if (kind == "file") {
        j->basis_kind = BasisKind::File;
        j->keep = basis;
        j->basis_file = basis.ptr();
        j->basis_readinto = PyObject_HasAttrString(basis.ptr(), "readinto");
        if (j->basis_readinto) {
            j->basis_scratch =
                PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(kOutWindow));
            if (j->basis_scratch == nullptr)
                throw py::error_already_set();
        }
    } else {
        throw py::value_error("unknown basis kind");
    }
    j->job = checked ? vx_patch_begin_checked(copy_basis, j.get())
                     : vx_patch_begin(copy_basis, j.get());
    return j;
}

// The loaded set of a finished loader, indexed for searching.
std::unique_ptr<Signature> take_signature(Job &j) {
    if (j.kind != Kind::LoadSig)
        throw py::type_error("only a loader job has a signature");
    if (!j.done || j.loading == nullptr)
        throw py::value_error("the signature is not loaded yet");
    Entry entry(j);
    auto s = std::make_unique<Signature>();
    s->sig = j.loading;
    j.loading = nullptr;
    s->load_stats = *vx_job_statistics(j.job);
    s->load_in_bytes = j.in_bytes;
    s->block_len = static_cast<int>(s->load_stats.block_len);
    s->count = static_cast<int>(s->load_stats.sig_blocks);
    // A loader that succeeded has read the whole header.
    s->strong_len = j.header_len == kSigHeader ? static_cast<int>(be32(j.header + 8)) : 0;
    vx_result r;
    {
        py::gil_scoped_release nogil;
        r = vx_build_hash_table(s->sig);
    }
    if (r != VX_DONE)
        raise_result(r);
    return s;
}

std::string format_stats(py::tuple t) {
    if (t.size() != 14)
        throw py::value_error("statistics have 14 fields");
    vx_stats_t s{};
    std::string op;
    if (!t[0].is_none()) {
        op = t[0].cast<std::string>();
        s.op = op.c_str();
    }
    s.lit_cmds = t[1].cast<int>();
    s.lit_bytes = t[2].cast<long long>();
    s.lit_cmdbytes = t[3].cast<long long>();
    s.copy_cmds = t[4].cast<long long>();
    s.copy_bytes = t[5].cast<long long>();
    s.copy_cmdbytes = t[6].cast<long long>();
    s.sig_cmds = t[7].cast<long long>();
    s.sig_bytes = t[8].cast<long long>();
    s.false_matches = t[9].cast<int>();
    s.sig_blocks = t[10].cast<long long>();
    s.block_len = t[11].cast<size_t>();
    s.in_bytes = t[12].cast<long long>();
    s.out_bytes = t[13].cast<long long>();
    char buf[1000];
    vx_format_stats(&s, buf, sizeof buf);
    return buf;
}

// ---- Whole files by ranges ------------------------------------------------
//
// A signature or delta of a regular file cut into tasks (vx_ranges_t) that
// vexa/_workers.py runs on Python threads, each task with the GIL released.
// The files are descriptors of the caller's, duplicated here so that their
// streams are this record's own.
struct Ranges {
    vx_ranges_t *ranges = nullptr;
    FILE *in = nullptr, *out = nullptr;
    py::object keep;  // a delta's Signature, borrowed until end()

    Ranges() = default;
    Ranges(const Ranges &) = delete;
    Ranges &operator=(const Ranges &) = delete;
    ~Ranges() { finish(nullptr); }

    // Bytes read and written by the run, for its statistics: the whole
    // input, and all the output went through `out`.
    long long in_bytes = 0, out_bytes = 0;

    vx_result finish(vx_stats_t *stats) {
        vx_result r = ranges ? vx_ranges_end(ranges, stats) : VX_PARAM_ERROR;
        ranges = nullptr;
        struct stat st;
        if (in && fstat(fileno(in), &st) == 0)
            in_bytes = static_cast<long long>(st.st_size);
        if (out)
            out_bytes = static_cast<long long>(ftello(out));
        if (in)
            fclose(in);
        if (out && fclose(out) != 0 && r == VX_DONE)
            r = VX_IO_ERROR;
        in = out = nullptr;
        return r;
    }
};

std::unique_ptr<Ranges> ranges_open(int in_fd, int out_fd) {
    t_error_lines.clear();
    sync_trace_level();
    auto r = std::make_unique<Ranges>();
    int in = dup(in_fd), out = dup(out_fd);
    r->in = in >= 0 ? fdopen(in, "rb") : nullptr;
    r->out = out >= 0 ? fdopen(out, "wb") : nullptr;
    if (r->in == nullptr || r->out == nullptr) {
        LOG_ERROR("cannot take the files: %s", strerror(errno));
        if (r->in == nullptr && in >= 0)
            close(in);
        if (r->out == nullptr && out >= 0)
            close(out);
        raise_result(VX_IO_ERROR);
    }
    return r;
}

std::unique_ptr<Ranges> new_sig_ranges(int in_fd, int out_fd, int block_len, int strong_len,
                                       long long range_len) {
    auto r = ranges_open(in_fd, out_fd);
    vx_result why;
    r->ranges = vx_sig_ranges_new(r->in, r->out, block_len, strong_len, range_len, &why);
    if (r->ranges == nullptr)
        raise_result(why);
    return r;
}

std::unique_ptr<Ranges> new_delta_ranges(py::object sig, int in_fd, int out_fd,
                                         long long range_len, bool checked) {
    Signature &s = sig.cast<Signature &>();
    auto r = ranges_open(in_fd, out_fd);
    vx_result why;
    r->ranges = vx_delta_ranges_new(s.sig, r->in, r->out, range_len, checked, &why);
    if (r->ranges == nullptr)
        raise_result(why);
    r->keep = sig;
    return r;
}

}  // namespace

PYBIND11_MODULE(_vexa, m) {
    m.doc() = "The compiled core of the vexa package; use the names in vexa instead.";
    m.attr("LIBRARY_VERSION") = py::str(vx_libvexa_version);

    m.def(
        "_init",
        [](py::object logger, py::object trace_logger, py::object make_error) {
            // Kept for the life of the process: the sink may run as long.
            Py_XDECREF(g_logger);
            Py_XDECREF(g_trace_logger);
            Py_XDECREF(g_make_error);
            g_logger = logger.release().ptr();
            g_trace_logger = trace_logger.release().ptr();
            g_make_error = make_error.release().ptr();
            if (g_raw_io == nullptr)
                g_raw_io = py::object(py::module_::import("io").attr("RawIOBase")).release().ptr();
            py::object main_thread = py::module_::import("threading").attr("main_thread")();
            g_main_thread = main_thread.attr("ident").cast<unsigned long>();
            static bool at_fork = false;
            if (!at_fork)
                at_fork = pthread_atfork(nullptr, nullptr,
                                         [] { g_main_thread = PyThread_get_thread_ident(); }) == 0;
            vx_trace_to(log_sink);
        },
        "Connects the library's log lines and results to the package.");
    m.def("strerror", [](int code) { return std::string(vx_strerror(static_cast<vx_result>(code))); },
          "The library's message for a result code.");
    m.def("format_stats", &format_stats, "The one-line text of a statistics tuple.");

    py::class_<Signature>(m, "Signature", "A loaded and indexed signature.")
        .def_property_readonly("block_len", [](const Signature &s) { return s.block_len; })
        .def_property_readonly("strong_len",
                               [](const Signature &s) { return s.strong_len; })
        .def_property_readonly("block_count", [](const Signature &s) { return s.count; })
        .def_property_readonly("stats",
                               [](const Signature &s) {
                                   return stats_tuple(s.load_stats, s.load_in_bytes, 0);
                               })
        .def("save", [](const Signature &s) {
            size_t n = vx_sumset_save(s.sig, nullptr, 0);
            PyObject *out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
            if (out == nullptr)
                throw py::error_already_set();
            vx_sumset_save(s.sig, PyBytes_AS_STRING(out), n);
            return py::reinterpret_steal<py::bytes>(out);
        });

    py::class_<Job>(m, "Job", "A libvexa job.")
        .def_static("signature", &new_signature_job)
        .def_static("loadsig", &new_loadsig_job)
        .def_static("delta", &new_delta_job)
        .def_static("patch", &new_patch_job)
        .def("feed", &job_feed, py::arg("data"), py::arg("max_length"))
        .def("finish", &job_finish, py::arg("max_length"))
        .def("run", &job_run)
        .def("set_progress",
             [](Job &j, py::object cb, long long total) {
                 j.progress = cb.is_none() ? py::object() : cb;
                 j.progress_total = total;
             })
        .def_property_readonly("unused_data",
                               [](const Job &j) { return py::bytes(j.unused.data(), j.unused.size()); })
        .def("take_signature", &take_signature)
        .def("close",
             [](Job &j) {
                 if (j.busy)
                     throw std::runtime_error("the job is running in another call");
                 j.free_job();
                 j.closed = true;
             })
        .def_property_readonly("done", [](const Job &j) { return j.done; })
        .def_property_readonly("failed", [](const Job &j) { return j.failed; })
        .def_property_readonly("closed", [](const Job &j) { return j.closed; })
        .def_property_readonly("needs_input",
                               [](const Job &j) {
                                   // False only while output waits; a loop
                                   // on it ends once the job is done too.
                                   return j.done || j.failed || j.closed ||
                                          (!j.more_output && j.pending.empty());
                               })
        .def_property_readonly("checked",
                               [](const Job &j) {
                                   // Set by the library only once the job is done.
                                   if (j.job == nullptr)
                                       throw py::value_error("the job is closed");
                                   return j.done && vx_patch_was_checked(j.job) != 0;
                               })
        .def_property_readonly("input_ended", [](const Job &j) { return j.input_ended; })
        .def_property_readonly("stats", [](const Job &j) {
            if (j.job == nullptr)
                throw py::value_error("the job is closed");
            return stats_tuple(*vx_job_statistics(j.job), j.in_bytes, j.out_bytes);
        });

    py::class_<Ranges>(m, "Ranges", "A whole-file signature or delta cut into tasks.")
        .def_static("signature", &new_sig_ranges)
        .def_static("delta", &new_delta_ranges)
        .def_property_readonly("tasks",
                               [](const Ranges &r) {
                                   if (r.ranges == nullptr)
                                       throw py::value_error("the run has ended");
                                   return vx_ranges_tasks(r.ranges);
                               })
        .def_property_readonly("done",
                               [](const Ranges &r) {
                                   if (r.ranges == nullptr)
                                       throw py::value_error("the run has ended");
                                   return static_cast<long long>(vx_ranges_done(r.ranges));
                               })
        .def("run",
             [](Ranges &r, int task) {
                 if (r.ranges == nullptr)
                     throw py::value_error("the run has ended");
                 py::gil_scoped_release nogil;
                 vx_ranges_run(r.ranges, task);
             })
        .def("end", [](Ranges &r) {
            vx_stats_t stats{};
            vx_result result = r.finish(&stats);
            r.keep = py::none();
            if (result != VX_DONE)
                raise_result(result);
            return stats_tuple(stats, r.in_bytes, r.out_bytes);
        });
}
