// mivra: the command-line front end.  It parses the options, picks one of
// the three actions, opens that action's files, runs one whole-file
// operation of libvexa over them and turns the result into the exit status.
// It does no delta work itself.
//
// Ways out: help, version, compression options, bad options, too many
// arguments and unopenable or refused files end the process at once;
// everything else returns from main through the ending, which logs the
// result's message when it is not VX_DONE.
#include "libvexa.h"

#include <errno.h>
#include <fcntl.h>
#include <popt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "isprefix.h"
#include "trace.h"

#ifndef VX_HOST_TRIPLE
#error "VX_HOST_TRIPLE (processor-vendor-system) comes from the build"
#endif

// Front-end option values; the library's own (vx_inbuflen, vx_outbuflen,
// vx_roll_paranoia) are set through the same table.  popt stores into them
// during the option loop without any test; mivra_check_values refuses the
// values no job can run with.
static int block_len = 2048;
static int strong_len = 8;
static int show_stats = 0;
static int input_size_given = 0;

// A signature left to its default reads 256 KiB at a time, not the
// library's 64 KiB: it hashes up to 64 blocks side by side from one read
// (128 KiB of 2048-byte blocks), and at 64 KiB a quarter of its time goes
// to the calls that copy the file in.  256 KiB still fits the core's L2
// cache, where the blocks are hashed just after they arrive.
static const int MIVRA_SIG_INPUT_SIZE = 256 << 10;

// Values popt returns to the option loop for the compression options.
enum { OPT_GZIP = 1069, OPT_BZIP2 = 1070 };

// Entries with a target are handled by popt alone; the others come back to
// mivra_options as their value.  -I has both: popt stores it, and the loop
// notes that it was given, which a signature's default depends on.  The
// compression options take an optional argument only so that popt accepts
// the "=LEVEL" that the help text advertises; it is never used.
static const struct poptOption opts[] = {
    {"verbose", 'v', POPT_ARG_NONE, nullptr, 'v', nullptr, nullptr},
    {"version", 'V', POPT_ARG_NONE, nullptr, 'V', nullptr, nullptr},
    {"input-size", 'I', POPT_ARG_INT, &vx_inbuflen, 'I', nullptr, nullptr},
    {"output-size", 'O', POPT_ARG_INT, &vx_outbuflen, 0, nullptr, nullptr},
    {"help", '?', POPT_ARG_NONE, nullptr, 'h', nullptr, nullptr},
    {nullptr, 'h', POPT_ARG_NONE, nullptr, 'h', nullptr, nullptr},
    {"block-size", 'b', POPT_ARG_INT, &block_len, 0, nullptr, nullptr},
    {"sum-size", 'S', POPT_ARG_INT, &strong_len, 0, nullptr, nullptr},
    {"statistics", 's', POPT_ARG_NONE, &show_stats, 0, nullptr, nullptr},
    {"stats", 0, POPT_ARG_NONE, &show_stats, 0, nullptr, nullptr},
    {"gzip", 0, POPT_ARG_STRING | POPT_ARGFLAG_OPTIONAL, nullptr, OPT_GZIP, nullptr, nullptr},
    {"bzip2", 0, POPT_ARG_STRING | POPT_ARGFLAG_OPTIONAL, nullptr, OPT_BZIP2, nullptr, nullptr},
    {"paranoia", 0, POPT_ARG_NONE, &vx_roll_paranoia, 0, nullptr, nullptr},
    POPT_TABLEEND};

// Printed by puts, which adds the final newline.
static const char mivra_help_text[] =
    "Usage: mivra [OPTIONS] signature [BASIS [SIGNATURE]]\n"
    "             [OPTIONS] delta SIGNATURE [NEWFILE [DELTA]]\n"
    "             [OPTIONS] patch BASIS [DELTA [NEWFILE]]\n"
    "\n"
    "Options:\n"
    "  -v, --verbose             Trace internal processing\n"
    "  -V, --version             Show program version\n"
    "  -?, --help                Show this help message\n"
    "  -s, --statistics          Show performance statistics\n"
    "Delta-encoding options:\n"
    "  -b, --block-size=BYTES    Signature block size\n"
    "  -S, --sum-size=BYTES      Set signature strength\n"
    "      --paranoia            Verify all rolling checksums\n"
    "IO options:\n"
    "  -I, --input-size=BYTES    Input buffer size\n"
    "  -O, --output-size=BYTES   Output buffer size\n"
    "  -z, --gzip[=LEVEL]        gzip-compress deltas\n"
    "  -i, --bzip2[=LEVEL]       bzip2-compress deltas";

static void mivra_usage(const char *error) {
    fprintf(stderr, "%s\nTry `%s --help' for more information.\n", error, "mivra");
}

static void mivra_show_version(void) {
    printf("mivra (%s) [%s]\n"
           "Copyright (C) 2026 the libvexa authors.\n"
           "Delta compression of files from their signatures.\n"
           "Capabilities: %ld bit files%s%s%s\n"
           "\n"
           "libvexa and mivra come without any warranty,\n"
           "to the extent permitted by law.\n"
           "You may copy and share libvexa and mivra under the terms\n"
           "of the MIT License, in the file LICENSE of their source.\n",
           vx_libvexa_version, VX_HOST_TRIPLE, static_cast<long>(8 * sizeof(vx_long_t)),
           ", gzip", "", "");
}

static vx_result mivra_close_output(FILE *f, const char *name, vx_result result);

// Ends the process after the help or version text: a text that could not
// be written all is an error, as any other output is.
[[noreturn]] static void mivra_exit_after_text(void) {
    vx_result result = mivra_close_output(stdout, "", VX_DONE);
    if (result != VX_DONE)
        vx_log0(VX_LOG_ERR | VX_LOG_NONAME, "main", "%s", vx_strerror(result));
    exit(result);
}

// The option loop.  Options act in command-line order, so `-V` before a bad
// option prints the version and a bad option before `-V` is a usage error.
// Returns only when every option has been taken.
static void mivra_options(poptContext opcon) {
    int c;
    while ((c = poptGetNextOpt(opcon)) != -1) {
        switch (c) {
        case 'v':
            vx_trace_set_level(VX_LOG_DEBUG);
            break;
        case 'I':
            input_size_given = 1;  // popt has stored the value
            break;
        case 'V':
            mivra_show_version();
            mivra_exit_after_text();
        case 'h':
            puts(mivra_help_text);
            mivra_exit_after_text();
        case OPT_GZIP:
        case OPT_BZIP2:
            free(poptGetOptArg(opcon));  // the level, if any: ours to free
            vx_log0(VX_LOG_ERR, __func__, "sorry, compression is not really implemented yet");
            exit(VX_UNIMPLEMENTED);
        default: {
            // popt's error codes: unknown option, missing argument, invalid
            // numeric value, number too large or too small.
            char msg[1000];
            snprintf(msg, 999, "%s: %s: %s", "mivra", poptStrerror(c), poptBadOption(opcon, 0));
            mivra_usage(msg);
            exit(VX_SYNTAX_ERROR);
        }
        }
    }
}

// Refuses option values that no job can run with, before any file is
// opened: a block length of 0 would emit records for ever, a strong sum
// outside the digest breaks the signature job, and an empty file buffer
// lets the driver make no progress.
static vx_result mivra_check_values(void) {
    const char *error = nullptr;
    if (vx_inbuflen < 1)
        error = "mivra: input buffer size must be at least 1";
    else if (vx_outbuflen < 1)
        error = "mivra: output buffer size must be at least 1";
    else if (block_len < 1)
        error = "mivra: block size must be at least 1";
    else if (strong_len < 1 || strong_len > VX_MD4_LENGTH)
        error = "mivra: sum size must be from 1 to 16";
    if (!error)
        return VX_DONE;
    mivra_usage(error);
    return VX_SYNTAX_ERROR;
}

static void mivra_no_more_args(poptContext opcon) {
    if (poptGetArg(opcon)) {
        mivra_usage("mivra: too many arguments");
        exit(VX_SYNTAX_ERROR);
    }
}

// Which of descriptors 0, 1 and 2 were closed when the process started.
// Each of them now holds /dev/null (mivra_fill_std_fds), so a closed one
// can never become a file the run opens; these flags keep an action from
// taking that /dev/null for the input or output the user meant.
static bool mivra_std_closed[3];

// Runs first in main, before popt or stdio open anything: the lowest free
// descriptor is the one the next open gets, so a closed 0, 1 or 2 would
// otherwise become the first file the run opens, and standard input,
// output or error would then be read from or written to that file.  With
// no /dev/null to put there, the run cannot be made safe and stops.
static void mivra_fill_std_fds(void) {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got >= 0 && got != fd) {
            // Not reached while 0..fd-1 are open, as they are by now.
            if (dup2(got, fd) < 0) {
                close(got);
                got = -1;
            } else {
                close(got);
                got = fd;
            }
        }
        if (got < 0) {
            // Descriptor 2 may be the closed one: the line may be lost.
            vx_log0(VX_LOG_ERR, __func__, "Error opening \"%s\" for %s: %s", "/dev/null",
                    fd == 0 ? "read" : "write", strerror(errno));
            exit(VX_IO_ERROR);
        }
        mivra_std_closed[fd] = true;
    }
}

static bool mivra_is_std_name(const char *name) { return !name || strcmp(name, "-") == 0; }

// Refuses to open one of an action's files, in the words of vx_file_open's
// own failure (its tag too: the line reads as the open failure it stands
// for), and ends the process as that failure does.
[[noreturn]] static void mivra_refuse_open(const char *name, bool is_write, const char *why) {
    const char *how = is_write ? "write" : "read";
    if (mivra_is_std_name(name))
        vx_log0(VX_LOG_ERR, "vx_file_open", "Error opening %s for %s: %s",
                is_write ? "standard output" : "standard input", how, why);
    else
        vx_log0(VX_LOG_ERR, "vx_file_open", "Error opening \"%s\" for %s: %s", name, how, why);
    exit(VX_IO_ERROR);
}

// Whether `st` is the file descriptor 0 holds for the caller.  A closed 0
// holds our /dev/null, which stands for no input the caller meant, so then
// nothing is standard input but "-" (refused) and the caller's /dev/null
// stays an ordinary input.
static bool mivra_is_stdin_file(const struct stat &st) {
    struct stat in_st;
    return !mivra_std_closed[0] && fstat(STDIN_FILENO, &in_st) == 0 &&
           st.st_dev == in_st.st_dev && st.st_ino == in_st.st_ino;
}

// Whether the open input `f` reads standard input: fd 0 itself, or another
// open of the file fd 0 holds.
static bool mivra_reads_stdin(FILE *f) {
    struct stat st;
    return f == stdin || (fstat(fileno(f), &st) == 0 && mivra_is_stdin_file(st));
}

// Opens an action's input.  Standard input serves at most one input of an
// action: a second one would only see what the first left, which after a
// signature read to its end is nothing at all.  It goes by many names
// ("-", /dev/stdin, /dev/fd/0, /proc/self/fd/0, the terminal's or the
// redirected file's own path), so what an input opens is compared with what
// fd 0 holds, not its name with a list.  On a pipe, socket or terminal a
// second open shares fd 0's stream; on a regular file it reads from the
// start while fd 0 reads on from wherever the caller left it.  Either way
// the two inputs are not what the caller meant, so both count.  Two
// inputs that are one file are allowed when neither is standard input.
//
// A name is looked up before it is opened, as a socket on fd 0 cannot be
// opened through /dev/stdin at all; what it opened is checked again.
static FILE *mivra_open_input(const char *name, FILE *const *earlier, int n_earlier) {
    if (mivra_is_std_name(name) && mivra_std_closed[0])
        mivra_refuse_open(name, false, "descriptor 0 is closed");
    bool stdin_before = false;
    for (int i = 0; i < n_earlier; i++)
        stdin_before = stdin_before || mivra_reads_stdin(earlier[i]);
    struct stat st;
    bool names_stdin =
        mivra_is_std_name(name) || (stat(name, &st) == 0 && mivra_is_stdin_file(st));
    if (stdin_before && names_stdin)
        mivra_refuse_open(name, false, "standard input is already an input file");
    FILE *f = vx_file_open(name, "rb");
    if (stdin_before && mivra_reads_stdin(f))
        mivra_refuse_open(name, false, "standard input is already an input file");
    return f;
}

// Opens an action's output once its inputs are open.  An output that is
// the same file as one of the inputs, named or on a standard stream, would
// be truncated or overwritten before it is read, so it is refused before
// anything is opened for write, and the input stays untouched.  (With `>`
// the shell has truncated it already; nothing here can undo that.)  Pipes,
// sockets and character devices hold nothing to destroy, so one of them
// on both sides is allowed.  A named output that does not exist yet cannot
// be an input.
static FILE *mivra_open_output(const char *name, FILE *const *inputs, int n_inputs) {
    struct stat out_st;
    bool known;
    if (mivra_is_std_name(name)) {
        if (mivra_std_closed[1])
            mivra_refuse_open(name, true, "descriptor 1 is closed");
        known = fstat(STDOUT_FILENO, &out_st) == 0;
    } else {
        known = stat(name, &out_st) == 0;
    }
    if (known && !S_ISFIFO(out_st.st_mode) && !S_ISSOCK(out_st.st_mode) &&
        !S_ISCHR(out_st.st_mode)) {
        for (int i = 0; i < n_inputs; i++) {
            struct stat in_st;
            if (fstat(fileno(inputs[i]), &in_st) != 0)
                continue;
            if (in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino)
                mivra_refuse_open(name, true, "output file is also an input file");
        }
    }
    return vx_file_open(name, "wb");
}

// Ends an action's output: closes a named file, flushes standard output.
// Buffered bytes that cannot be written turn a success into VX_IO_ERROR; an
// action that already failed keeps its own result and message.
static vx_result mivra_close_output(FILE *f, const char *name, vx_result result) {
    int failed;
    errno = 0;
    if (f == stdout)
        failed = fflush(f) != 0 || ferror(f);
    else
        failed = vx_file_close(f) != 0;
    int err = errno ? errno : EIO;
    if (!failed || result != VX_DONE)
        return result;
    if (f == stdout)
        vx_log0(VX_LOG_ERR, __func__, "Error writing standard output: %s", strerror(err));
    else
        vx_log0(VX_LOG_ERR, __func__, "Error writing \"%s\": %s", name, strerror(err));
    return VX_IO_ERROR;
}

// signature [BASIS [SIGNATURE]]
static vx_result mivra_signature(poptContext opcon) {
    vx_stats_t stats{};
    const char *basis_name = poptGetArg(opcon);
    const char *sig_name = poptGetArg(opcon);

    FILE *basis_file = mivra_open_input(basis_name, nullptr, 0);
    FILE *sig_file = mivra_open_output(sig_name, &basis_file, 1);
    mivra_no_more_args(opcon);

    if (!input_size_given)
        vx_inbuflen = MIVRA_SIG_INPUT_SIZE;
    vx_result result = vx_sig_file(basis_file, sig_file, block_len, strong_len, &stats);
    result = mivra_close_output(sig_file, sig_name, result);
    vx_file_close(basis_file);
    if (result == VX_DONE && show_stats)
        vx_log_stats(&stats);
    return result;
}

// delta SIGNATURE [NEWFILE [DELTA]].  One statistics record serves both
// jobs: the delta job's counts replace the loading job's once those are
// logged.
static vx_result mivra_delta(poptContext opcon) {
    vx_stats_t stats{};
    const char *sig_name = poptGetArg(opcon);
    if (!sig_name) {
        mivra_usage("Usage for delta: mivra [OPTIONS] delta SIGNATURE [NEWFILE [DELTA]]");
        return VX_SYNTAX_ERROR;
    }
    const char *new_name = poptGetArg(opcon);
    const char *delta_name = poptGetArg(opcon);

    FILE *inputs[2] = {nullptr, nullptr};
    FILE *sig_file = inputs[0] = mivra_open_input(sig_name, inputs, 0);
    FILE *new_file = inputs[1] = mivra_open_input(new_name, inputs, 1);
    FILE *delta_file = mivra_open_output(delta_name, inputs, 2);
    mivra_no_more_args(opcon);

    // The signature set is ours from the start of loading, whether or not
    // it loads.  On these two early failures the files are left to the
    // process exit.
    vx_signature_t *sig = nullptr;
    vx_result result = vx_loadsig_file(sig_file, &sig, &stats);
    if (result != VX_DONE) {
        if (sig)
            vx_free_sumset(sig);
        return result;
    }
    if (show_stats)
        vx_log_stats(&stats);
    result = vx_build_hash_table(sig);
    if (result != VX_DONE) {
        vx_free_sumset(sig);
        return result;
    }

    result = vx_delta_file(sig, new_file, delta_file, &stats);
    vx_free_sumset(sig);
    result = mivra_close_output(delta_file, delta_name, result);
    vx_file_close(new_file);
    vx_file_close(sig_file);
    if (show_stats)
        vx_log_stats(&stats);
    return result;
}

// patch BASIS [DELTA [NEWFILE]].  The basis is read by seeking, so it must
// be a seekable file.
static vx_result mivra_patch(poptContext opcon) {
    vx_stats_t stats{};
    const char *basis_name = poptGetArg(opcon);
    if (!basis_name) {
        mivra_usage("Usage for patch: mivra [OPTIONS] patch BASIS [DELTA [NEW]]");
        return VX_SYNTAX_ERROR;
    }
    const char *delta_name = poptGetArg(opcon);
    const char *new_name = poptGetArg(opcon);

    FILE *inputs[2] = {nullptr, nullptr};
    FILE *basis_file = inputs[0] = mivra_open_input(basis_name, inputs, 0);
    FILE *delta_file = inputs[1] = mivra_open_input(delta_name, inputs, 1);
    FILE *new_file = mivra_open_output(new_name, inputs, 2);
    mivra_no_more_args(opcon);

    // Zero blocks may become holes only because mivra_open_output opens a
    // named output with "wb", so the file holds nothing this run did not
    // write.  Standard output may hold earlier bytes (">>", "<>"), so it
    // gets every byte.
    vx_result result = new_file == stdout
                           ? vx_patch_file(basis_file, delta_file, new_file, &stats)
                           : vx_patch_file_sparse(basis_file, delta_file, new_file, &stats);
    result = mivra_close_output(new_file, new_name, result);
    vx_file_close(delta_file);
    vx_file_close(basis_file);
    if (show_stats)
        vx_log_stats(&stats);
    return result;
}

int main(int argc, char *argv[]) {
    mivra_fill_std_fds();
    poptContext opcon = poptGetContext("mivra", argc, const_cast<const char **>(argv), opts, 0);
    mivra_options(opcon);

    vx_result result = mivra_check_values();
    if (result == VX_DONE) {
        // Any leading part of an action name selects it, the empty word
        // included; the first name in this order wins.
        const char *action = poptGetArg(opcon);
        if (action && isprefix(action, "signature")) {
            result = mivra_signature(opcon);
        } else if (action && isprefix(action, "delta")) {
            result = mivra_delta(opcon);
        } else if (action && isprefix(action, "patch")) {
            result = mivra_patch(opcon);
        } else {
            mivra_usage("mivra: You must specify an action: `signature', `delta', or `patch'.");
            result = VX_SYNTAX_ERROR;
        }
    }

    if (result != VX_DONE)
        vx_log0(VX_LOG_ERR | VX_LOG_NONAME, __func__, "%s", vx_strerror(result));
    poptFreeContext(opcon);
    return result;
}
