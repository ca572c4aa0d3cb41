// The command line end to end: each case runs the built mivra in a fresh
// working directory and checks its exit status, standard output and
// standard error byte for byte, and what became of the files.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "testbytes.h"

namespace {

// ---- Files ----------------------------------------------------------------

std::string read_file(const std::string &path) {
    // A file that cannot be opened reads as an empty string, the same as an empty file, so a check
    // that must tell the two apart calls exists() first.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ASSERT_TRUE returns from the function it stands in, which is why this returns void. A failed
// write is recorded against the running test, but the caller carries on, so later checks on that
// file may fail as well.
void write_file(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << path;
}

// ---- Fixture files --------------------------------------------------------

// `base` with a change, an insertion, a deletion and a new tail.
std::string gen_edited(const std::string &base, uint32_t seed) {
    // For the 5000 bytes of kBasis: 101 bytes at 625 are overwritten, 251 are inserted at 1666,
    // 201 are erased from 3333 and 167 are appended, which makes 5000 + 251 - 201 + 167 = 5217
    // bytes.
    size_t n = base.size();
    std::string s = base;
    // Each edit takes its bytes from the front of this one string. The longest piece is n / 20 + 1
    // bytes, so n / 10 + 3 is enough for every n, including 0.
    std::string noise = vx_test_bytes(n / 10 + 3, seed);
    s.replace(n / 8, n / 50 + 1, noise.substr(0, n / 50 + 1));
    s.insert(n / 3, noise.substr(0, n / 20 + 1));
    // The offset counts in the string as already edited. With n = 5000 the insertion has moved
    // everything behind 1666 up by 251, so position 3333 here was byte 3082 of the base.
    s.erase(2 * n / 3, n / 25 + 1);
    s += noise.substr(0, n / 30 + 1);
    return s;
}

const std::string kBasis = vx_test_bytes(5000, 1);  // blocks of 2048, 2048 and 904 bytes
// Constants in one source file are initialized from top to bottom, so kBasis must stay above this
// line. The same holds for the expected texts below and the case tables built from them.
const std::string kNew = gen_edited(kBasis, 2);
// At 200000 bytes this is larger than the 65536 bytes a Linux pipe holds by default, so feeding it
// through one takes several writes while the program is already reading.
const std::string kBigBasis = vx_test_bytes(200000, 3);
const std::string kBigNew = gen_edited(kBigBasis, 4);
// A valid empty delta (magic and END); as a signature its magic is wrong.
const std::string kTinyDelta("\x76\x78\x02\x36\x00", 5);
// A signature header alone: block length 2048, strong sum length 8.
const std::string kHeaderSig("\x76\x78\x01\x36\x00\x00\x08\x00\x00\x00\x00\x08", 12);
// One COPY of all 5000 bytes of kBasis: patched onto it, a copy of it.
const std::string kCopyDelta("\x76\x78\x02\x36\x46\x00\x13\x88\x00", 9);

// A fresh working directory with the sample files.
class CliDir {
  public:
    // The checks here are EXPECT and not ASSERT because ASSERT contains a return statement that a
    // constructor cannot compile. Every CliDir builds the whole set anew, so no case sees what
    // another did to its files.
    CliDir() {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a pointer to a literal. The result points into this local array, and dir_ keeps
        // a copy of it.
        char tmpl[] = "/tmp/mivra_cli_XXXXXX";
        const char *d = mkdtemp(tmpl);
        EXPECT_NE(d, nullptr);
        dir_ = d ? d : "/tmp";
        write_file(path("basis"), kBasis);
        write_file(path("new"), kNew);
        write_file(path("big.basis"), kBigBasis);
        write_file(path("big.new"), kBigNew);
        write_file(path("empty"), "");
        // Read as a delta, these bytes begin with 6a 75 6e 6b, the magic number 0x6a756e6b that
        // the failing patch case expects in its message. As a basis the file has 5 bytes, too few
        // for a delta that copies 5000.
        write_file(path("junk"), "junk\n");
        // Patched onto any basis this produces no output bytes, which suits cases about opening
        // files. Passed as a signature, its first four bytes are the 0x76780236 quoted in the
        // expected errors.
        write_file(path("tiny.delta"), kTinyDelta);
        // It describes no blocks, so a delta made against it has nothing to copy and must carry
        // the new file as literal data.
        write_file(path("hdr.sig"), kHeaderSig);
        // Unlike tiny.delta this one writes 5000 bytes, so a run that was wrongly allowed to
        // append to one of its inputs would visibly change that input.
        write_file(path("copy.delta"), kCopyDelta);
        // The hard link is the same file under a second name. An input check that compared path
        // names would miss it, while one that compares the files themselves does not.
        EXPECT_EQ(link(path("basis").c_str(), path("basis.hard").c_str()), 0);
        // The target is relative and is resolved from the directory that holds the link, so it
        // finds basis from the test process as well as from the child.
        EXPECT_EQ(symlink("basis", path("basis.sym").c_str()), 0);
        // One directory serves several cases: it opens for reading but cannot be read, it cannot
        // be opened for writing, and it gives basis a roundabout name, dir/../basis.
        EXPECT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    }
    ~CliDir() {
        // The error_code form reports a failed removal here instead of throwing, and an exception
        // leaving a destructor would end the whole test program.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // For the test's own access to the files. The child changes into the directory before it
    // starts, so its arguments use the bare names; an absolute name such as /dev/full must not go
    // through here.
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    const std::string &dir() const { return dir_; }
    // The bytes each fixture file was created with.
    static std::string original(const std::string &name) {
        // The three names lead to one file through the hard link and the symlink, so they share
        // one expected content.
        if (name == "basis" || name == "basis.hard" || name == "basis.sym")
            return kBasis;
        if (name == "copy.delta")
            return kCopyDelta;
        if (name == "tiny.delta")
            return kTinyDelta;
        if (name == "hdr.sig")
            return kHeaderSig;
        // A fixture that a case lists as unchanged must have a branch above. Without one the check
        // fails here, with the name, and then compares against an empty string.
        ADD_FAILURE() << "no original for " << name;
        return std::string();
    }

  private:
    std::string dir_;
};

bool exists(const std::string &path) {
    struct stat st;
    // stat follows symbolic links, so a link whose target is gone counts as absent, and so does a
    // path that cannot be examined for another reason. A directory counts as present.
    return stat(path.c_str(), &st) == 0;
}

// ---- Expected texts -------------------------------------------------------

std::string usage(const std::string &msg) {
    // Adds both newlines, so the messages passed in carry none. The library's kSyntaxLine is not
    // included because only some refusals print it: a missing action does, while an unknown option
    // or too many arguments ends after the hint.
    return msg + "\nTry `mivra --help' for more information.\n";
}

const std::string kSyntaxLine = "libvexa: ERROR: bad command line syntax\n";
// In the tables this line closes the error text when reading or writing failed during the run. A
// file refused at opening also exits with 100, but prints its open error alone.
const std::string kIoLine = "libvexa: ERROR: IO error\n";
const std::string kActionMsg =
    "mivra: You must specify an action: `signature', `delta', or `patch'.";
const std::string kDeltaUsage =
    "Usage for delta: mivra [OPTIONS] delta SIGNATURE [NEWFILE [DELTA]]";
// This text ends in NEW where the help text has NEWFILE. Both are compared byte for byte, so
// neither can be changed to match the other without changing the program's output too.
const std::string kPatchUsage = "Usage for patch: mivra [OPTIONS] patch BASIS [DELTA [NEW]]";
// The cases expect this one text, with status 105, for --bzip2 as well as for --gzip.
const std::string kGzipLine =
    "libvexa: ERROR: (mivra_options) sorry, compression is not really implemented yet\n";

// The name appears as it was typed on the command line, so ./basis is expected as ./basis and not
// in a shortened form. The word in `how` is read or write, and `why` is either the system's error
// text or the program's own reason.
std::string open_error(const std::string &name, const char *how, const char *why) {
    return "libvexa: ERROR: (vx_file_open) Error opening \"" + name + "\" for " + how + ": " +
           why + "\n";
}

std::string same_file_error(const std::string &name) {
    // The conflict is always reported against the output, hence write, even when the same name was
    // also given as an input.
    return open_error(name, "write", "output file is also an input file");
}

// Expected when the text of -V or --help cannot be written. A signature that cannot be written to
// the same device reports kFlushError instead.
const std::string kStdoutError =
    "libvexa: ERROR: (mivra_close_output) Error writing standard output: No space left on "
    "device\n";
// This is the message for output small enough to stay in the stdio buffer until the end, such as a
// 48 byte signature. With -b 1 the signature of basis has 12 + 5000 * 12 = 60012 bytes, and the
// flow case for it expects the failure earlier, from vx_outfilebuf_drain.
const std::string kFlushError =
    "libvexa: ERROR: (vx_whole_run) error draining buf to file: No space left on device\n";

std::string dir_read_error() {
    // Opening a directory for reading succeeds and only the read fails. The error therefore comes
    // from filling the buffer, at a time when the output file may already have been created.
    return "libvexa: ERROR: (vx_infilebuf_fill) error filling buf from file: Is a directory\n";
}

// The one text for -h, -? and --help, expected on standard output with status 0. Column spacing
// counts, since the comparison is exact.
const std::string kHelp =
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
    "  -i, --bzip2[=LEVEL]       bzip2-compress deltas\n";

// Nine lines: the version line with the build's host triple, the
// capabilities line, an empty fifth line, notices naming the library and
// its license.
bool is_version_text(const std::string &out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    // getline drops the newline and also accepts a last line without one, which is why the final
    // newline is checked separately below.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // The size test comes first because the checks below index the lines directly, up to lines[8].
    if (out.empty() || out.back() != '\n' || lines.size() != 9)
        return false;
    const std::string head = "mivra (libvexa " VX_VERSION ") [";
    // The closing bracket is required before the triple is cut out. A line that is only the head
    // ends in an opening bracket and is refused here, so the length computed below cannot wrap
    // around.
    if (lines[0].compare(0, head.size(), head) != 0 || lines[0].back() != ']')
        return false;
    std::string triple = lines[0].substr(head.size(), lines[0].size() - head.size() - 1);
    size_t first_dash = triple.find('-');
    // Wants at least two dashes with a non-empty part before the first and between them. In
    // x86_64-linux-gnu the first dash is at 6, the search goes on from 8 and finds the second at
    // 12. In a--b it would start at 3, behind both dashes, and the text is refused.
    if (triple.find_first_of(" []") != std::string::npos || first_dash == 0 ||
        first_dash == std::string::npos || triple.find('-', first_dash + 2) == std::string::npos)
        return false;
    if (lines[3] != "Capabilities: 64 bit files, gzip" || !lines[4].empty())
        return false;
    std::string notices;
    for (int i : {1, 2, 5, 6, 7, 8}) {
        if (lines[i].empty())
            return false;
        notices += lines[i];
    }
    // The notices name the library and the license its source carries.
    return notices.find("libvexa") != std::string::npos &&
           notices.find("MIT License, in the file LICENSE") != std::string::npos;
}

// ---- The front end's own cases ----------------------------------------------

enum FileState { ABSENT, EMPTY, UNCHANGED };

// EMPTY means the run opened its output and then wrote nothing, while ABSENT means it stopped
// before opening it. UNCHANGED works only for names that CliDir::original knows.
struct FileCheck {
    const char *name;
    FileState state;
};

// The rows are filled in by position, so the order of the members matters. Those with defaults
// come last, and a row that needs a late one has to spell out the ones before it, as in {}, "",
// nullptr, "/dev/full".
struct CliCase {
    // Printed when a case fails, and also turned into its test name by case_name.
    const char *what;
    std::vector<std::string> args;
    // Across the tables 100 goes with files that are refused, unreadable or unwritable, 101 with a
    // bad command line, 103 with input that ends too soon, 104 with a wrong magic number and 105
    // with compression. A run ended by a signal reports 1000 plus its number.
    int status;
    // The complete standard error, so an additional line from the program fails the case.
    std::string err;
    std::vector<FileCheck> files = {};
    std::string out = "";
    bool (*out_ok)(const std::string &) = nullptr;  // replaces `out` when set
    // When this is set the output goes to that file and nothing is captured, so `out` has to stay
    // empty.
    std::string stdout_file = "";
};

// The file named missing is not in the fixture, so its read error shows that the word before it
// selected signature, without any work being done. Options take effect from left to right: --help
// before -z prints the help, while -z before -V is an error. The patch to /dev/full succeeds
// because tiny.delta makes it write no bytes at all.
const CliCase kCliCases[] = {
    // Action selection.
    {"no arguments", {}, 101, usage(kActionMsg) + kSyntaxLine},
    {"empty action runs signature", {"", "missing", "sig"}, 100,
     open_error("missing", "read", "No such file or directory"), {{"sig", ABSENT}}},
    {"s runs signature", {"s", "missing"}, 100,
     open_error("missing", "read", "No such file or directory")},
    {"si runs signature", {"si", "missing"}, 100,
     open_error("missing", "read", "No such file or directory")},
    {"sig runs signature", {"sig", "missing"}, 100,
     open_error("missing", "read", "No such file or directory")},
    {"d runs delta", {"d"}, 101, usage(kDeltaUsage) + kSyntaxLine},
    {"p runs patch", {"p"}, 101, usage(kPatchUsage) + kSyntaxLine},
    {"pat runs patch", {"pat"}, 101, usage(kPatchUsage) + kSyntaxLine},
    {"signatures matches nothing", {"signatures", "basis"}, 101,
     usage(kActionMsg) + kSyntaxLine},
    {"Delta matches nothing", {"Delta", "basis"}, 101, usage(kActionMsg) + kSyntaxLine},
    {"delta without files", {"delta"}, 101, usage(kDeltaUsage) + kSyntaxLine},
    {"patch without files", {"patch"}, 101, usage(kPatchUsage) + kSyntaxLine},

    // Files: all of an action's files are opened before extra arguments
    // are refused; a failed open stops before the later files.
    {"too many arguments for signature", {"signature", "basis", "out", "extra"}, 101,
     usage("mivra: too many arguments"), {{"out", EMPTY}}},
    {"too many arguments for delta", {"delta", "hdr.sig", "basis", "out", "extra"}, 101,
     usage("mivra: too many arguments"), {{"out", EMPTY}}},
    {"too many arguments for patch", {"patch", "basis", "tiny.delta", "out", "extra"}, 101,
     usage("mivra: too many arguments"), {{"out", EMPTY}}},
    {"missing basis is never followed by the signature", {"signature", "missing", "sig"}, 100,
     open_error("missing", "read", "No such file or directory"), {{"sig", ABSENT}}},
    {"missing new file of delta", {"delta", "hdr.sig", "missing", "out"}, 100,
     open_error("missing", "read", "No such file or directory"), {{"out", ABSENT}}},
    {"missing delta of patch", {"patch", "basis", "missing", "out"}, 100,
     open_error("missing", "read", "No such file or directory"), {{"out", ABSENT}}},
    {"output in a missing directory", {"signature", "basis", "dir/none/out"}, 100,
     open_error("dir/none/out", "write", "No such file or directory")},
    {"directory as output", {"patch", "basis", "tiny.delta", "dir"}, 100,
     open_error("dir", "write", "Is a directory")},

    // Options.
    {"-z is a bad option", {"-z", "signature", "basis", "out"}, 101,
     usage("mivra: unknown option: -z"), {{"out", ABSENT}}},
    {"-i is a bad option", {"signature", "-i"}, 101, usage("mivra: unknown option: -i")},
    {"unknown long option", {"--level=3"}, 101, usage("mivra: unknown option: --level=3")},
    {"--gzip=9 is unimplemented", {"--gzip=9", "signature", "basis", "out"}, 105, kGzipLine,
     {{"out", ABSENT}}},
    {"--gzip whatever follows", {"--gzip", "-z", "nomatch"}, 105, kGzipLine},
    {"--bzip2 after the files", {"signature", "basis", "out", "--bzip2"}, 105, kGzipLine,
     {{"out", ABSENT}}},
    {"-b without value", {"signature", "-b"}, 101, usage("mivra: missing argument: -b")},
    {"-b 12x", {"-b", "12x", "signature"}, 101, usage("mivra: invalid numeric value: 12x")},
    {"-S too large for an int", {"-S", "99999999999"}, 101,
     usage("mivra: number too large or too small: 99999999999")},
    {"-h with junk after", {"-h", "nomatch", "x"}, 0, "", {}, kHelp},
    {"-? with junk after", {"-?", "nomatch"}, 0, "", {}, kHelp},
    {"--help before a bad option", {"--help", "-z"}, 0, "", {}, kHelp},
    {"-V", {"-V"}, 0, "", {}, "", is_version_text},
    {"-V after an action word", {"nomatch", "-V"}, 0, "", {}, "", is_version_text},
    {"-V before a bad option", {"-V", "-z"}, 0, "", {}, "", is_version_text},
    {"-V after a bad option", {"-z", "-V"}, 101, usage("mivra: unknown option: -z")},

    // Values no job can run with, refused before any file is opened.
    {"-b 0", {"-b", "0", "signature", "basis", "out"}, 101,
     usage("mivra: block size must be at least 1") + kSyntaxLine, {{"out", ABSENT}}},
    {"-b -5", {"signature", "basis", "out", "-b", "-5"}, 101,
     usage("mivra: block size must be at least 1") + kSyntaxLine, {{"out", ABSENT}}},
    {"-S 0", {"-S", "0", "signature", "basis", "out"}, 101,
     usage("mivra: sum size must be from 1 to 16") + kSyntaxLine, {{"out", ABSENT}}},
    {"-S 17", {"--sum-size=17", "signature", "basis", "out"}, 101,
     usage("mivra: sum size must be from 1 to 16") + kSyntaxLine, {{"out", ABSENT}}},
    {"-S -1", {"-S", "-1", "signature", "basis", "out"}, 101,
     usage("mivra: sum size must be from 1 to 16") + kSyntaxLine, {{"out", ABSENT}}},
    {"-I 0", {"-I", "0", "delta", "hdr.sig", "basis", "out"}, 101,
     usage("mivra: input buffer size must be at least 1") + kSyntaxLine, {{"out", ABSENT}}},
    {"-I -3", {"patch", "basis", "tiny.delta", "out", "-I", "-3"}, 101,
     usage("mivra: input buffer size must be at least 1") + kSyntaxLine, {{"out", ABSENT}}},
    {"-O 0", {"-O", "0", "patch", "basis", "tiny.delta", "out"}, 101,
     usage("mivra: output buffer size must be at least 1") + kSyntaxLine, {{"out", ABSENT}}},
    {"--output-size=-1", {"--output-size=-1", "signature", "basis", "out"}, 101,
     usage("mivra: output buffer size must be at least 1") + kSyntaxLine, {{"out", ABSENT}}},
    {"a later value replaces an earlier one", {"-b", "0", "-b", "-1", "signature"}, 101,
     usage("mivra: block size must be at least 1") + kSyntaxLine},
    {"values are checked before the action", {"-S", "17"}, 101,
     usage("mivra: sum size must be from 1 to 16") + kSyntaxLine},

    // Output that cannot be written completely is an error.
    // The 48 signature bytes wait in stdio until the output is flushed.
    {"/dev/full as the signature file", {"signature", "basis", "/dev/full"}, 100,
     kFlushError + kIoLine},
    {"/dev/full as standard output", {"signature", "basis"}, 100, kFlushError + kIoLine, {}, "",
     nullptr, "/dev/full"},
    {"/dev/full as patch output", {"patch", "junk", "tiny.delta", "/dev/full"}, 0, ""},
    {"-V to /dev/full", {"-V"}, 100, kStdoutError + kIoLine, {}, "", nullptr, "/dev/full"},
    {"--help to /dev/full", {"--help"}, 100, kStdoutError + kIoLine, {}, "", nullptr,
     "/dev/full"},

    // Inputs that cannot be read.
    {"directory as basis", {"signature", "dir", "out"}, 100, dir_read_error() + kIoLine},
    {"failing signature logs no statistics", {"-s", "signature", "dir", "out"}, 100,
     dir_read_error() + kIoLine},
    {"directory as signature", {"delta", "dir", "basis", "out"}, 100,
     dir_read_error() + kIoLine, {{"out", EMPTY}}},
    {"directory as delta", {"patch", "basis", "dir", "out"}, 100, dir_read_error() + kIoLine},
    {"delta failing in its delta step logs statistics", {"-s", "delta", "hdr.sig", "dir", "out"},
     100, "libvexa: loadsig statistics: \n" + dir_read_error() +
              "libvexa: delta statistics: \n" + kIoLine},

    // No input is destroyed by its own action.
    {"signature f f", {"signature", "basis", "basis"}, 100, same_file_error("basis"),
     {{"basis", UNCHANGED}}},
    {"signature f ./f", {"signature", "basis", "./basis"}, 100, same_file_error("./basis"),
     {{"basis", UNCHANGED}}},
    {"signature through a hard link", {"signature", "basis.hard", "basis"}, 100,
     same_file_error("basis"), {{"basis", UNCHANGED}}},
    {"delta s n n", {"delta", "hdr.sig", "basis", "dir/../basis"}, 100,
     same_file_error("dir/../basis"), {{"basis", UNCHANGED}}},
    {"delta s n s", {"delta", "hdr.sig", "basis", "hdr.sig"}, 100, same_file_error("hdr.sig"),
     {{"hdr.sig", UNCHANGED}}},
    {"patch f d f", {"patch", "basis", "tiny.delta", "basis"}, 100, same_file_error("basis"),
     {{"basis", UNCHANGED}}},
    {"patch b d d", {"patch", "basis", "tiny.delta", "./tiny.delta"}, 100,
     same_file_error("./tiny.delta"), {{"tiny.delta", UNCHANGED}}},

    // Bad streams.
    {"delta with a bad signature magic", {"delta", "tiny.delta", "basis", "out"}, 104,
     "libvexa: ERROR: (vx_loadsig_s_magic) wrong magic number 0x76780236 for signature\n"
     "libvexa: ERROR: (vx_job_complete) loadsig job failed: bad magic number at start of "
     "stream\n"
     "libvexa: ERROR: bad magic number at start of stream\n",
     {{"out", EMPTY}}},
    {"failing load logs no statistics", {"-s", "delta", "tiny.delta", "basis", "out"}, 104,
     "libvexa: ERROR: (vx_loadsig_s_magic) wrong magic number 0x76780236 for signature\n"
     "libvexa: ERROR: (vx_job_complete) loadsig job failed: bad magic number at start of "
     "stream\n"
     "libvexa: ERROR: bad magic number at start of stream\n",
     {{"out", EMPTY}}},
    {"failing patch logs statistics", {"-s", "patch", "basis", "junk", "out"}, 104,
     "libvexa: ERROR: (vx_patch_s_header) got magic number 0x6a756e6b rather than expected "
     "value 0x76780236\n"
     "libvexa: ERROR: (vx_job_complete) patch job failed: bad magic number at start of "
     "stream\n"
     "libvexa: patch statistics: \n"
     "libvexa: ERROR: bad magic number at start of stream\n",
     {{"out", EMPTY}}},
};

// googletest finds this by argument-dependent lookup, so it must stay in the same namespace as
// CliCase. With it a failure names the case by its description instead of dumping the bytes of the
// struct.
void PrintTo(const CliCase &c, std::ostream *os) { *os << c.what; }

// Only ties the parameter type to the test. The working directory is a local of the test body, so
// it is built and removed once for each case.
class CliCaseTest : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliCaseTest, ExitStatusOutputAndFiles) {
    const CliCase &c = GetParam();
    CliDir d;
    // No input is set, so the child reads /dev/null, and an action that falls back to standard
    // input sees an immediate end of file.
    vx_child_how how;
    how.args = c.args;
    how.stdout_file = c.stdout_file;
    // The call returns after the child has been waited for, so the files examined below are in
    // their final state.
    vx_child_result r = vx_test_run_mivra(d.dir(), how);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // The version text contains the build's host triple and cannot be a fixed string, so those
    // rows supply a function in place of `out`.
    if (c.out_ok) {
        EXPECT_TRUE(c.out_ok(r.out)) << r.out;
    } else {
        EXPECT_EQ(r.out, c.out);
    }
    for (const FileCheck &f : c.files) {
        SCOPED_TRACE(f.name);
        std::string p = d.path(f.name);
        switch (f.state) {
        case ABSENT:
            EXPECT_FALSE(exists(p));
            break;
        case EMPTY:
            // Needed beside the content check, because read_file also returns an empty string for
            // a file that was never made.
            EXPECT_TRUE(exists(p));
            EXPECT_EQ(read_file(p), "");
            break;
        case UNCHANGED:
            // Compared inside EXPECT_TRUE, so that a mismatch does not print thousands of binary
            // bytes the way EXPECT_EQ would.
            EXPECT_TRUE(read_file(p) == CliDir::original(f.name));
            break;
        }
    }
}

// A test name from a case's description, for any of the case tables.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case> &info) {
    // googletest allows only letters, digits and underscores in these names and requires them to
    // be unique. Everything else becomes an underscore, so -b 0 turns into _b_0.
    std::string n;
    for (const char *p = info.param.what; *p; p++)
        n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    // The index keeps apart descriptions that differ only in punctuation. It is the position in
    // the table, so a row inserted in the middle renames all the tests after it.
    return std::to_string(info.index) + "_" + n;
}

// The first row becomes FrontEnd/CliCaseTest.ExitStatusOutputAndFiles/0_no_arguments, the form to
// use in a test filter.
INSTANTIATE_TEST_SUITE_P(FrontEnd, CliCaseTest, ::testing::ValuesIn(kCliCases),
                         case_name<CliCase>);

// ---- Inputs and outputs on the standard streams ---------------------------

// The standard streams of a run written as on a shell line, for instance
// "< basis >> basis 2>&-": `<` reads a file, `|` feeds a file through a
// pipe and `|s` through a Unix socket, `<tty` reads a terminal, `>` and `>>`
// write to a file, `<&-`, `>&-` and `2>&-` close 0, 1, 2.
vx_child_how shell(std::vector<std::string> args, const std::string &redirs) {
    // The three empty strings are stdin_file, stdin_pipe and stdout_file, in the order
    // vx_child_how declares them. Left like this they mean /dev/null as input and a captured
    // output.
    vx_child_how how{std::move(args), "", "", ""};
    std::istringstream in(redirs);
    // Words are split at white space, so an operator and its file need a space between them: "<
    // basis" works, while "<basis" is taken as an unknown operator.
    for (std::string op; in >> op;) {
        if (op == "<&-" || op == ">&-" || op == "2>&-") {
            // The values are 1 << 0, 1 << 1 and 1 << 2, the bits the child tests for descriptors
            // 0, 1 and 2. They are or-ed together, so one line can close several.
            how.closed |= op == "<&-" ? 1 : op == ">&-" ? 2 : 4;
            continue;
        }
        // Handled before a file name is read, because this operator has none and would otherwise
        // swallow the next one.
        if (op == "<tty") {
            how.stdin_tty = true;
            continue;
        }
        std::string file;
        in >> file;
        // The child opens the files of `<` and `>` after changing directory, so /dev/null works
        // there too. The file of `|` is read by the test process as directory, slash, name, and
        // must therefore be relative to the working directory.
        if (op == "<")
            how.stdin_file = file;
        else if (op == "|" || op == "|s")
            how.stdin_pipe = file, how.stdin_socket = op == "|s";
        else if (op == ">" || op == ">>")
            how.stdout_file = file, how.stdout_append = op == ">>";
        else
            ADD_FAILURE() << "bad redirection " << op;
    }
    return how;
}

// The counterpart of open_error for a stream that was given as - or left out: the stream's name
// stands without quotation marks.
std::string stream_error(const char *stream, const char *how, const char *why) {
    return std::string("libvexa: ERROR: (vx_file_open) Error opening ") + stream + " for " + how +
           ": " + why + "\n";
}

const std::string kStdoutIsInput =
    stream_error("standard output", "write", "output file is also an input file");
// Expected only where the run needs standard input. With all its files named, a run succeeds even
// when descriptor 0 is closed.
const std::string kStdinClosed = stream_error("standard input", "read", "descriptor 0 is closed");
// Likewise tied to use: signature basis with >&- fails with this, while a delta with a named
// output file runs to the end under the same redirection.
const std::string kStdoutClosed =
    stream_error("standard output", "write", "descriptor 1 is closed");
// The error is reported for whichever input is opened second. Here that one was - or left out, as
// in delta /dev/stdin - d.
const std::string kStdinTwice =
    stream_error("standard input", "read", "standard input is already an input file");

// Standard input named again by a path.
std::string stdin_twice_as(const std::string &name) {
    // For the opposite order, such as delta - /dev/stdin d, where the second input has a path and
    // the message quotes it.
    return open_error(name, "read", "standard input is already an input file");
}

// Describes one run and the files afterwards. The names refer to the working directory, where
// ref.sig is present besides the fixture.
struct StreamCase {
    const char *what;
    vx_child_how run;
    int status;
    std::string err;
    // The names are passed to CliDir::original, so only fixtures it knows can be listed.
    std::vector<std::string> unchanged;  // fixture files, byte for byte as made
    // Outputs that must not exist afterwards, which shows the run was refused before it created
    // them.
    std::vector<std::string> absent = {};
    std::vector<std::pair<std::string, std::string>> same = {};  // equal files at the end
    // While this is empty the test insists that nothing was captured from standard output, so a
    // row whose run prints a result there must set it.
    std::string save_stdout = "";  // the captured standard output is saved as this file
};

// Every case first makes ref.sig, the signature of basis, from named files.
const StreamCase kStreamCases[] = {
    // An output on a standard stream, or behind one, that is an input.
    {"patch - d f < f", shell({"patch", "-", "copy.delta", "basis"}, "< basis"), 100,
     same_file_error("basis"), {"basis", "copy.delta"}},
    {"signature - f < f", shell({"signature", "-", "basis"}, "< basis"), 100,
     same_file_error("basis"), {"basis"}},
    {"delta s - n < n", shell({"delta", "hdr.sig", "-", "basis"}, "< basis"), 100,
     same_file_error("basis"), {"basis", "hdr.sig"}},
    {"delta s - s < s", shell({"delta", "-", "basis", "hdr.sig"}, "< hdr.sig"), 100,
     same_file_error("hdr.sig"), {"basis", "hdr.sig"}},
    {"output /dev/stdin", shell({"patch", "-", "copy.delta", "/dev/stdin"}, "< basis"), 100,
     same_file_error("/dev/stdin"), {"basis"}},
    {"output /proc/self/fd/0", shell({"signature", "-", "/proc/self/fd/0"}, "< basis"), 100,
     same_file_error("/proc/self/fd/0"), {"basis"}},
    {"patch b d >> b", shell({"patch", "basis", "copy.delta"}, ">> basis"), 100, kStdoutIsInput,
     {"basis", "copy.delta"}},
    {"patch b d >> d", shell({"patch", "basis", "copy.delta"}, ">> copy.delta"), 100,
     kStdoutIsInput, {"basis", "copy.delta"}},
    {"signature f >> f", shell({"signature", "basis"}, ">> basis"), 100, kStdoutIsInput,
     {"basis"}},
    {"delta s n >> s", shell({"delta", "hdr.sig", "basis"}, ">> hdr.sig"), 100, kStdoutIsInput,
     {"basis", "hdr.sig"}},
    {"signature < f >> f", shell({"signature"}, "< basis >> basis"), 100, kStdoutIsInput,
     {"basis"}},
    {"output a hard link of standard input", shell({"signature", "-", "basis.hard"}, "< basis"),
     100, same_file_error("basis.hard"), {"basis"}},
    {"standard output a hard link of the basis",
     shell({"patch", "basis.hard", "copy.delta"}, ">> basis"), 100, kStdoutIsInput, {"basis"}},
    {"output a symlink to standard input", shell({"signature", "-", "basis.sym"}, "< basis"), 100,
     same_file_error("basis.sym"), {"basis"}},
    {"standard input through a symlink to the output",
     shell({"delta", "hdr.sig", "-", "basis"}, "< basis.sym"), 100, same_file_error("basis"),
     {"basis"}},
    {"standard output the target of a symlinked basis",
     shell({"patch", "basis.sym", "copy.delta"}, ">> basis"), 100, kStdoutIsInput, {"basis"}},

    // A closed descriptor is never a file of the run, nor read or written
    // as the stream it was.
    {"delta s - d <&-", shell({"delta", "hdr.sig", "-", "c.delta"}, "<&-"), 100, kStdinClosed,
     {"hdr.sig"}, {"c.delta"}},
    {"patch b - out <&-", shell({"patch", "basis", "-", "out"}, "<&-"), 100, kStdinClosed,
     {"basis"}, {"out"}},
    {"signature <&-", shell({"signature"}, "<&-"), 100, kStdinClosed, {}},
    {"signature f >&-", shell({"signature", "basis"}, ">&-"), 100, kStdoutClosed, {"basis"}},
    {"delta s - out >&- with the new file on standard input",
     shell({"delta", "hdr.sig", "-", "out"}, "< basis >&-"), 0, "", {"basis", "hdr.sig"}},
    {"-v signature - e.sig < f 2>&-", shell({"-v", "signature", "-", "e.sig"}, "< basis 2>&-"), 0,
     "", {"basis"}, {}, {{"e.sig", "ref.sig"}}},
    {"closed descriptors the run does not use",
     shell({"signature", "basis", "b.sig"}, "<&- >&- 2>&-"), 0, "", {"basis"}, {},
     {{"b.sig", "ref.sig"}}},

    // Standard input serves one input only.
    {"delta - - d < s", shell({"delta", "-", "-", "d"}, "< hdr.sig"), 100, kStdinTwice,
     {"hdr.sig"}, {"d"}},
    {"delta - < s, the new file left out", shell({"delta", "-"}, "< hdr.sig"), 100, kStdinTwice,
     {"hdr.sig"}},
    {"patch - < b, the delta left out", shell({"patch", "-"}, "< basis"), 100, kStdinTwice,
     {"basis"}},
    // By any name, whatever it is: what each input opens is compared.
    {"delta - /dev/stdin d | s", shell({"delta", "-", "/dev/stdin", "d"}, "| hdr.sig"), 100,
     stdin_twice_as("/dev/stdin"), {"hdr.sig"}, {"d"}},
    {"delta /dev/stdin - d | s", shell({"delta", "/dev/stdin", "-", "d"}, "| hdr.sig"), 100,
     kStdinTwice, {"hdr.sig"}, {"d"}},
    {"delta /proc/self/fd/0 /dev/stdin d | s",
     shell({"delta", "/proc/self/fd/0", "/dev/stdin", "d"}, "| hdr.sig"), 100,
     stdin_twice_as("/dev/stdin"), {"hdr.sig"}, {"d"}},
    {"delta /dev/fd/0 - d | s", shell({"delta", "/dev/fd/0", "-", "d"}, "| hdr.sig"), 100,
     kStdinTwice, {"hdr.sig"}, {"d"}},
    {"delta /dev/stdin /dev/stdin d | s",
     shell({"delta", "/dev/stdin", "/dev/stdin", "d"}, "| hdr.sig"), 100,
     stdin_twice_as("/dev/stdin"), {"hdr.sig"}, {"d"}},
    {"delta /dev/stdin | s, the new file left out", shell({"delta", "/dev/stdin"}, "| hdr.sig"),
     100, kStdinTwice, {"hdr.sig"}},
    {"patch /dev/stdin - out | b", shell({"patch", "/dev/stdin", "-", "out"}, "| basis"), 100,
     kStdinTwice, {"basis"}, {"out"}},
    {"patch - /dev/fd/0 out | d", shell({"patch", "-", "/dev/fd/0", "out"}, "| copy.delta"), 100,
     stdin_twice_as("/dev/fd/0"), {"copy.delta"}, {"out"}},
    {"patch /proc/self/fd/0 | d, the delta left out",
     shell({"patch", "/proc/self/fd/0"}, "| copy.delta"), 100, kStdinTwice, {"copy.delta"}},
    // A socket cannot be opened through /dev/stdin: refused before the open fails.
    {"delta - /dev/stdin d on a socket", shell({"delta", "-", "/dev/stdin", "d"}, "|s hdr.sig"),
     100, stdin_twice_as("/dev/stdin"), {"hdr.sig"}, {"d"}},
    {"patch - /dev/fd/0 out on a socket", shell({"patch", "-", "/dev/fd/0", "out"}, "|s basis"),
     100, stdin_twice_as("/dev/fd/0"), {"basis"}, {"out"}},
    {"delta - /dev/stdin d on a terminal", shell({"delta", "-", "/dev/stdin", "d"}, "<tty"), 100,
     stdin_twice_as("/dev/stdin"), {}, {"d"}},
    {"patch /dev/stdin /proc/self/fd/0 out on a terminal",
     shell({"patch", "/dev/stdin", "/proc/self/fd/0", "out"}, "<tty"), 100,
     stdin_twice_as("/proc/self/fd/0"), {}, {"out"}},
    // A regular file: a second open reads from its start, not on from fd 0.
    {"delta - /dev/stdin d < s", shell({"delta", "-", "/dev/stdin", "d"}, "< hdr.sig"), 100,
     stdin_twice_as("/dev/stdin"), {"hdr.sig"}, {"d"}},
    {"delta /dev/stdin /proc/self/fd/0 d < s",
     shell({"delta", "/dev/stdin", "/proc/self/fd/0", "d"}, "< hdr.sig"), 100,
     stdin_twice_as("/proc/self/fd/0"), {"hdr.sig"}, {"d"}},
    {"patch /dev/stdin - out < b", shell({"patch", "/dev/stdin", "-", "out"}, "< basis"), 100,
     kStdinTwice, {"basis"}, {"out"}},
    {"delta - s d < s, the path of standard input's file",
     shell({"delta", "-", "hdr.sig", "d"}, "< hdr.sig"), 100, stdin_twice_as("hdr.sig"),
     {"hdr.sig"}, {"d"}},
    {"patch b.hard - out < b, a hard link to standard input's file",
     shell({"patch", "basis.hard", "-", "out"}, "< basis"), 100, kStdinTwice, {"basis"},
     {"out"}},
    // A closed 0 holds the front end's /dev/null, which is no name of
    // standard input: the caller's /dev/null twice is read as two files.
    {"patch /dev/null /dev/null out <&-", shell({"patch", "/dev/null", "/dev/null", "out"}, "<&-"),
     103,
     "libvexa: ERROR: (vx_job_complete) patch job failed: unexpected end of input\n"
     "libvexa: ERROR: unexpected end of input\n",
     {}},

    // Nothing to destroy: pipes and character devices on both sides.
    {"signature through pipes on both sides", shell({"signature"}, "| basis"), 0, "", {"basis"},
     {}, {{"p.sig", "ref.sig"}}, "p.sig"},
    {"patch through pipes on both sides", shell({"patch", "basis", "-", "-"}, "| copy.delta"), 0,
     "", {"basis"}, {}, {{"out", "basis"}}, "out"},
    {"/dev/null on both standard streams", shell({"signature"}, "< /dev/null > /dev/null"), 0, "",
     {}},
    {"/dev/null behind standard input and named as the output",
     shell({"delta", "hdr.sig", "-", "/dev/null"}, "< /dev/null"), 0, "", {"hdr.sig"}},
    {"/dev/null named on both sides", shell({"signature", "/dev/null", "/dev/null"}, ""), 0, "",
     {}},
};

// Found by googletest through the type's namespace, as for CliCase, so that failures show the
// description.
void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.what; }

class CliStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(CliStreamTest, NoInputDestroyedNoClosedStreamUsed) {
    const StreamCase &c = GetParam();
    CliDir d;
    // ASSERT ends the case here if the reference cannot be made, since the comparisons with
    // ref.sig would then mean nothing.
    ASSERT_EQ(vx_test_run_mivra(d.dir(), shell({"signature", "basis", "ref.sig"}, "")).status, 0);
    vx_child_result r = vx_test_run_mivra(d.dir(), c.run);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // The output has to be saved before the loops below, because `same` may name the saved file. A
    // run redirected to a file has captured nothing and passes the other branch.
    if (!c.save_stdout.empty())
        write_file(d.path(c.save_stdout), r.out);
    else
        EXPECT_EQ(r.out.size(), 0u);
    // This also applies to runs that succeed, so reading an input must leave it as it was just as
    // much as being refused does.
    for (const std::string &f : c.unchanged) {
        SCOPED_TRACE(f);
        EXPECT_TRUE(read_file(d.path(f)) == CliDir::original(f));
    }
    for (const std::string &f : c.absent)
        EXPECT_FALSE(exists(d.path(f))) << f;
    for (const auto &p : c.same) {
        SCOPED_TRACE(p.first + " against " + p.second);
        // Two missing files would both read as empty and compare equal, so the first has to be
        // shown to exist.
        EXPECT_TRUE(exists(d.path(p.first)));
        EXPECT_TRUE(read_file(d.path(p.first)) == read_file(d.path(p.second)));
    }
}

INSTANTIATE_TEST_SUITE_P(StandardStreams, CliStreamTest, ::testing::ValuesIn(kStreamCases),
                         case_name<StreamCase>);

// ---- Real signature, delta and patch work ---------------------------------

struct Step {
    // The files this run names may be fixtures or the output of earlier steps, because all steps
    // of a flow share one directory.
    vx_child_how run;
    int status;
    std::string err;
    // Gives the captured output a name that later steps and the final comparisons can use. If it
    // is empty and no output file is set, the step must print nothing.
    std::string save_stdout = "";  // file the captured standard output is saved as
    // For runs whose complete messages are not pinned down, such as the trace that -v writes.
    bool err_is_part = false;      // `err` need only occur in standard error
};

// The steps run in order in one directory, and the files are compared only after the last one.
// What a step leaves behind can therefore be checked only if no later step overwrites it.
struct FlowCase {
    const char *what;
    std::vector<Step> steps;
    std::vector<std::pair<std::string, std::string>> same = {};      // files equal at the end
    std::vector<std::pair<std::string, std::string>> contents = {};  // file, exact bytes
    // For results whose length follows from the options while their bytes are not spelled out.
    // With a 12 byte header and 4 + S bytes per block, basis gives 12 + 3 * 12 = 48 by default, 12
    // + 5000 * 5 = 25012 for -b 1 -S 1, and 12 + 5 * 20 = 112 for -b 1000 -S 16.
    std::vector<std::pair<std::string, long>> sizes = {};            // file, size in bytes
};

Step cmd(std::vector<std::string> args, int status = 0, std::string err = "") {
    // No stream is redirected, so the step reads /dev/null and its standard output is captured,
    // which the test then requires to be empty.
    return Step{vx_child_how{std::move(args), "", "", ""}, status, std::move(err)};
}

// Reads standard input through a pipe and saves standard output as `save`.
Step piped(std::vector<std::string> args, std::string from, std::string save) {
    // Always expects status 0 and an empty standard error. The source is read just before its own
    // step starts, so it can be a file that the previous step saved.
    return Step{vx_child_how{std::move(args), "", std::move(from), ""}, 0, "", std::move(save)};
}

std::string delta_bytes(const std::string &commands) {
    // Puts the four magic bytes in front and the zero END byte behind. The commands 46 00 13 88
    // give the 9 bytes of kCopyDelta, where 0x1388 is 5000. END is built by count because
    // appending the literal "\0" would add nothing.
    return std::string("\x76\x78\x02\x36", 4) + commands + std::string(1, '\0');
}

// 5000 bytes in blocks of 2048 make two full blocks and one of 904. Making the signature and
// loading it again are both expected to report these figures.
const std::string kSig3Blocks = "signature[3 blocks, 2048 bytes per block]";

const FlowCase kFlowCases[] = {
    {"round trip through named files",
     {cmd({"signature", "big.basis", "big.sig"}), cmd({"delta", "big.sig", "big.new", "d"}),
      cmd({"patch", "big.basis", "d", "out"})},
     {{"out", "big.new"}}},
    {"round trip through pipes, names left out",
     {piped({"signature"}, "big.basis", "big.sig"), piped({"delta", "big.sig"}, "big.new", "d"),
      piped({"patch", "big.basis"}, "d", "out")},
     {{"out", "big.new"}}},
    {"round trip through pipes named -",
     {piped({"signature", "-", "-"}, "big.basis", "big.sig"),
      piped({"delta", "big.sig", "-", "-"}, "big.new", "d"),
      piped({"patch", "big.basis", "-", "-"}, "d", "out")},
     {{"out", "big.new"}}},
    {"-I 1 -O 1 give the same signature and a working delta",
     {cmd({"signature", "basis", "ref.sig"}), cmd({"-I", "1", "-O", "1", "signature", "basis", "b.sig"}),
      cmd({"delta", "b.sig", "new", "ref.d"}), cmd({"-I", "1", "-O", "1", "delta", "b.sig", "new", "d"}),
      cmd({"-I", "1", "-O", "1", "patch", "basis", "d", "out"}),
      cmd({"patch", "basis", "ref.d", "ref.out"}),
      cmd({"--input-size=1", "--output-size=1", "patch", "basis", "ref.d", "out1"})},
     {{"b.sig", "ref.sig"}, {"out", "new"}, {"ref.out", "new"}, {"out1", "new"}}},
    {"signature reads standard input as - or left out",
     {cmd({"signature", "basis", "ref.sig"}),
      Step{vx_child_how{{"signature", "-", "a.sig"}, "basis", "", ""}, 0, ""},
      Step{vx_child_how{{"signature"}, "basis", "", "b.sig"}, 0, ""},
      Step{vx_child_how{{"signature", "--", "-"}, "", "basis", ""}, 0, "", "c.sig"}},
     {{"a.sig", "ref.sig"}, {"b.sig", "ref.sig"}, {"c.sig", "ref.sig"}},
     {},
     {{"ref.sig", 48}}},
    {"standard input named once, by any name, and one file as two inputs",
     {cmd({"signature", "basis", "b.sig"}), cmd({"delta", "b.sig", "new", "ref.d"}),
      Step{shell({"delta", "b.sig", "/dev/stdin", "d.pipe"}, "| new"), 0, ""},
      Step{shell({"delta", "/proc/self/fd/0", "new", "d.proc"}, "| b.sig"), 0, ""},
      Step{shell({"delta", "b.sig", "/dev/fd/0", "d.file"}, "< new"), 0, ""},
      Step{shell({"delta", "b.sig", "-", "d.sock"}, "|s new"), 0, ""},
      Step{shell({"patch", "/dev/stdin", "ref.d", "out"}, "< basis"), 0, ""},
      Step{shell({"signature", "/dev/stdin", "s.pipe"}, "| basis"), 0, ""},
      Step{shell({"patch", "basis", "/dev/stdin", "out.pipe"}, "| ref.d"), 0, ""},
      // One file named twice is no standard input, wherever fd 0 is.
      cmd({"delta", "b.sig", "b.sig", "d.twice"}),
      Step{shell({"delta", "b.sig", "b.sig", "d.twice2"}, "< basis"), 0, ""},
      Step{shell({"patch", "basis", "basis.hard", "out.twice"}, "| ref.d"), 104,
           "patch job failed: bad magic number at start of stream", "", true}},
     {{"d.pipe", "ref.d"}, {"d.proc", "ref.d"}, {"d.file", "ref.d"}, {"d.sock", "ref.d"},
      {"out", "new"}, {"s.pipe", "b.sig"}, {"out.pipe", "new"}, {"d.twice2", "d.twice"}}},
    {"statistics of an unchanged file",
     {cmd({"-s", "signature", "basis", "b.sig"}, 0, "libvexa: signature statistics: " + kSig3Blocks + "\n"),
      cmd({"--stats", "-s", "delta", "b.sig", "basis", "d"}, 0,
          "libvexa: loadsig statistics: " + kSig3Blocks + "\n" +
              "libvexa: delta statistics: copy[1 cmds, 5000 bytes, 0 false, 4 cmdbytes]\n"),
      cmd({"patch", "basis", "d", "out", "--statistics"}, 0,
          "libvexa: patch statistics: copy[1 cmds, 5000 bytes, 0 false, 4 cmdbytes]\n")},
     {{"out", "basis"}},
     {{"d", delta_bytes(std::string("\x46\x00\x13\x88", 4))}}},
    {"literal delta against a signature without blocks",
     {cmd({"-s", "delta", "hdr.sig", "basis", "d"}, 0,
          "libvexa: loadsig statistics: \n"
          "libvexa: delta statistics: literal[1 cmds, 5000 bytes, 3 cmdbytes] \n"),
      cmd({"-s", "patch", "junk", "d", "out"}, 0,
          "libvexa: patch statistics: literal[1 cmds, 5000 bytes, 3 cmdbytes] \n")},
     {{"out", "basis"}},
     {{"d", delta_bytes("\x42\x13\x88" + kBasis)}}},
    {"empty new file",
     {cmd({"signature", "basis", "b.sig"}), cmd({"delta", "b.sig", "empty", "d"}),
      cmd({"patch", "basis", "d", "out"})},
     {{"out", "empty"}},
     {{"d", delta_bytes("")}}},
    {"empty basis",
     {cmd({"-s", "signature", "empty", "e.sig"}, 0, "libvexa: signature statistics: \n"),
      cmd({"delta", "e.sig", "new", "d"}), cmd({"patch", "empty", "d", "out"})},
     {{"out", "new"}},
     {{"e.sig", std::string("\x76\x78\x01\x36\x00\x00\x08\x00\x00\x00\x00\x08", 12)}}},
    {"-b and -S shape the signature",
     {cmd({"-b", "1", "-S", "1", "signature", "basis", "s1"}),
      cmd({"-S", "16", "-b", "1000", "signature", "basis", "s16"}),
      cmd({"delta", "s16", "new", "d"}), cmd({"patch", "basis", "d", "out"})},
     {{"out", "new"}},
     {},
     {{"s1", 12 + 5000 * 5}, {"s16", 12 + 5 * 20}}},
    {"--paranoia changes nothing in the delta",
     {cmd({"signature", "big.basis", "big.sig"}), cmd({"delta", "big.sig", "big.new", "ref.d"}),
      cmd({"--paranoia", "delta", "big.sig", "big.new", "d"})},
     {{"d", "ref.d"}}},
    {"-v traces the jobs",
     {Step{vx_child_how{{"-v", "signature", "basis", "b.sig"}, "", "", ""}, 0,
           "libvexa: (vx_job_new) start signature job\n", "", true}}},
    {"basis on a pipe cannot be patched",
     // Copies within stdio's buffer need no seek; the deletion skips past it.
     {cmd({"signature", "big.basis", "big.sig"}), cmd({"delta", "big.sig", "big.new", "d"}),
      Step{vx_child_how{{"patch", "-", "d", "out"}, "", "big.basis", ""}, 100,
           "libvexa: ERROR: (vx_file_copy_cb) seek failed: Illegal seek\n"
           "libvexa: ERROR: (vx_job_complete) patch job failed: IO error\n" + kIoLine}}},
    {"copy past the end of the basis",
     {cmd({"signature", "basis", "b.sig"}), cmd({"delta", "b.sig", "basis", "d"}),
      cmd({"patch", "junk", "d", "out"}, 103,
          "libvexa: ERROR: (vx_file_copy_cb) unexpected eof on fd3\n"
          "libvexa: ERROR: (vx_job_complete) patch job failed: unexpected end of input\n"
          "libvexa: ERROR: unexpected end of input\n")},
     {},
     // The bytes placed in the step that failed are not written.
     {{"out", ""}}},
    {"/dev/full fails while the output is written",
     {cmd({"-b", "1", "signature", "basis", "/dev/full"}, 100,
          "libvexa: ERROR: (vx_outfilebuf_drain) error draining buf to file: No space left on "
          "device\n" + kIoLine),
      Step{vx_child_how{{"-b", "1", "signature", "basis"}, "", "", "/dev/full"}, 100,
           "libvexa: ERROR: (vx_outfilebuf_drain) error draining buf to file: No space left on "
           "device\n" + kIoLine}}},
};

// Has the same purpose as the other two PrintTo functions, and must likewise stay in the namespace
// of its type.
void PrintTo(const FlowCase &c, std::ostream *os) { *os << c.what; }

class CliFlowTest : public ::testing::TestWithParam<FlowCase> {};

TEST_P(CliFlowTest, StepsAndResultingFiles) {
    const FlowCase &c = GetParam();
    CliDir d;
    // A failed step does not stop the flow. When several steps fail, the first one reported is the
    // place to start, since the later ones may only lack its output.
    for (size_t i = 0; i < c.steps.size(); i++) {
        const Step &s = c.steps[i];
        // Builds a line such as "step 1: delta big.sig big.new d", which googletest adds to every
        // failure within this step.
        std::string trace = "step " + std::to_string(i) + ":";
        for (const std::string &a : s.run.args)
            trace += " " + a;
        SCOPED_TRACE(trace);
        vx_child_result r = vx_test_run_mivra(d.dir(), s.run);
        EXPECT_EQ(r.status, s.status) << r.err;
        if (s.err_is_part) {
            // The trace of a verbose run can be very long, so the failure message is cut to its
            // first 2000 characters.
            EXPECT_NE(r.err.find(s.err), std::string::npos) << r.err.substr(0, 2000);
        } else {
            EXPECT_EQ(r.err, s.err);
        }
        if (!s.save_stdout.empty()) {
            write_file(d.path(s.save_stdout), r.out);
        } else if (s.run.stdout_file.empty()) {
            // Skipped when the step sent its output to a file, because nothing was captured then.
            EXPECT_EQ(r.out.size(), 0u);
        }
    }
    for (const auto &p : c.same) {
        SCOPED_TRACE(p.first + " against " + p.second);
        // As in the stream cases, this keeps two files that are both missing from passing as
        // equal.
        EXPECT_TRUE(exists(d.path(p.first)));
        EXPECT_TRUE(read_file(d.path(p.first)) == read_file(d.path(p.second)));
    }
    for (const auto &p : c.contents) {
        SCOPED_TRACE(p.first);
        EXPECT_TRUE(read_file(d.path(p.first)) == p.second);
    }
    for (const auto &p : c.sizes) {
        SCOPED_TRACE(p.first);
        // A missing file counts as 0 bytes here, so an expected size of 0 would not prove that the
        // file exists.
        EXPECT_EQ(static_cast<long>(read_file(d.path(p.first)).size()), p.second);
    }
}

INSTANTIATE_TEST_SUITE_P(Actions, CliFlowTest, ::testing::ValuesIn(kFlowCases),
                         case_name<FlowCase>);

// ---- Files cut short --------------------------------------------------------

// A signature or delta cut at any byte ends with its status and never
// crashes or hangs: a signature cut on a record boundary after the header is
// a valid, shorter signature (0); every other cut, and every cut of a delta
// (which must end with END), is 103.
TEST(CliTruncation, SignatureAndDeltaCutAtEveryByte) {
    CliDir d;
    // The small sum and the large blocks keep the signature short. Every cut starts a child
    // process, so the length of the two files decides how long this test runs.
    const int block_len = 1000, strong_len = 4;
    std::string small_new = kBasis;
    // The change falls into the third block, bytes 2000 to 2999, and leaves the other four intact.
    // Together with the new tail it gives the delta both blocks to copy and bytes that only
    // literal data can supply.
    small_new.replace(2500, 20, std::string(20, 'x'));
    small_new += "tail";
    write_file(d.path("small.new"), small_new);
    // Both preparing runs use ASSERT, because cutting up files that were not made properly would
    // only produce a long list of misleading failures.
    ASSERT_EQ(vx_test_run_mivra(d.dir(), {{"-b", std::to_string(block_len), "-S",
                                           std::to_string(strong_len), "signature", "basis",
                                           "full.sig"}, "", "", ""}).status, 0);
    ASSERT_EQ(vx_test_run_mivra(d.dir(), {{"delta", "full.sig", "small.new", "full.delta"}, "",
                                          "", ""}).status,
              0);
    // The whole files are read once and each shortened copy is taken from memory, so full.sig and
    // full.delta stay as they are.
    const std::string sig = read_file(d.path("full.sig"));
    const std::string delta = read_file(d.path("full.delta"));
    // 12 + 5 * (4 + 4) = 52 bytes. The record boundaries computed in the loop depend on this
    // layout, so a different size ends the test here.
    ASSERT_EQ(sig.size(), 12u + 5 * (4 + strong_len));
    const std::string ended = "libvexa: ERROR: unexpected end of input\n";

    // Runs from the empty file to one byte short. Of the 52 cuts, those at 12, 20, 28, 36 and 44
    // fall on a boundary, and the one at 12 leaves the header alone.
    for (size_t cut = 0; cut < sig.size(); cut++) {
        SCOPED_TRACE("signature cut at " + std::to_string(cut));
        write_file(d.path("cut.sig"), sig.substr(0, cut));
        vx_child_result r =
            vx_test_run_mivra(d.dir(), {{"delta", "cut.sig", "small.new", "out"}, "", "", ""});
        // The test for 12 has to come first because cut is unsigned. At 4 the subtraction would
        // wrap to a huge multiple of 8, and a cut inside the header would pass as a boundary.
        bool boundary = cut >= 12 && (cut - 12) % (4 + strong_len) == 0;
        // A crash or a killed run cannot pass for either value, since it is reported as 1000 or
        // more.
        EXPECT_EQ(r.status, boundary ? 0 : 103) << r.err;
        if (!boundary) {
            EXPECT_GE(r.err.size(), ended.size());
            // Compares only the last line of the messages. The min keeps the start at 0 when the
            // text is shorter than that line; without it the unsigned subtraction would wrap and
            // substr would throw, ending the test instead of recording a failure.
            EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), ended.size())), ended);
        }
    }
    // There are no exceptions in this loop: even the longest cut lacks the final END byte, so a
    // delta that stops between two commands is refused like one that stops inside a command.
    for (size_t cut = 0; cut < delta.size(); cut++) {
        SCOPED_TRACE("delta cut at " + std::to_string(cut));
        write_file(d.path("cut.delta"), delta.substr(0, cut));
        vx_child_result r =
            vx_test_run_mivra(d.dir(), {{"patch", "basis", "cut.delta", "out"}, "", "", ""});
        // Only the status and the last message are checked. What the failed patch has already
        // written to out is left open here.
        EXPECT_EQ(r.status, 103) << r.err;
        EXPECT_GE(r.err.size(), ended.size());
        EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), ended.size())), ended);
    }
}

}  // namespace
