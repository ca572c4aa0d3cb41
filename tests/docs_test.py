#!/usr/bin/python3
"""Runs every command of README.md and of the man page, so that none can go
stale.

README.md: each ```sh block is one shell script, run in a sandbox
directory; every command in it (a line, and the lines it continues onto
after a trailing |, \\, && or ||) must exit with 0, or with N when its last
line says "(status N)". Each ```console block is a session: every "$ "
line is run, and what it prints (standard output and error together) must
be the lines below it, exactly. A ```c block must compile. A block right
after a "<!-- docs_test: not run (...) -->" line is left out, for the
reason given there. Any other fenced block is text.

The man page: the commands of EXAMPLES (between .nf and .fi), and the
refused commands named in bold in FILES AND STANDARD STREAMS, which must
exit with 100 and leave their input as it was; and the lines of the
STATISTICS example, which must be what -s prints for the pair they
describe.

The sandbox has `old.img` and `new.img` (a 1 MiB pair of the benchmark
generator), `basis` and `similar` (its 100 MiB pair), `mine.img`, and the
man page's `old.tar`, `new.tar` and `site.tar`. `ssh HOST CMD` is a stand-in
that runs CMD in the directory ../HOST (`host`: `big.img` and `new.img`;
`far`: `site.tar`). After README.md has run, the remote and local copies
must hold what the recipes say. The multi-core signing recipe also runs
on bases of other sizes and with smaller parts (more than 26 of them, one
exactly, one under one part), each joined signature compared with the
signature of one job.

Usage: docs_test.py MIVRA BUILD_DIR SOURCE_DIR C_COMPILER SANITIZED(0/1)
"""
import filecmp
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

MIVRA, BUILD, SOURCE, CC, SANITIZED = sys.argv[1:6]
SANITIZED = SANITIZED not in ("", "0", "OFF", "FALSE")
PY_DIR = os.path.join(BUILD, "python")
HAVE_PY = os.path.isdir(os.path.join(PY_DIR, "vexa"))

failures = []


def fail(what):
    failures.append(what)
    print("FAIL:", what, flush=True)


def sh(cmd, cwd, env, **kw):
    return subprocess.run(["/bin/sh", "-c", cmd], cwd=cwd, env=env, **kw)


# ---- Reading the documents -------------------------------------------------

def readme_blocks(path):
    """(kind, text, line) of each fenced block; kind None when not run."""
    blocks = []
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    skip = False
    while i < len(lines):
        line = lines[i]
        if line.startswith("<!-- docs_test: not run"):
            skip = True
        elif line.startswith("```"):
            kind = line[3:].strip()
            start = i + 1
            i += 1
            while not lines[i].startswith("```"):
                i += 1
            blocks.append((None if skip else kind, "\n".join(lines[start:i]), start + 1))
            skip = False
        elif line.strip():
            skip = False
        i += 1
    return blocks


def commands(script):
    """The commands of a shell block: (text, expected status)."""
    cmds, cur = [], []
    for line in script.split("\n"):
        if not cur and (not line.strip() or line.lstrip().startswith("#")):
            continue
        cur.append(line)
        code = line.split(" #")[0].rstrip() if " #" in line else line.rstrip()
        if not code.endswith(("|", "\\", "&&", "||")):
            m = re.search(r"\(status (\d+)\)", line)
            cmds.append(("\n".join(cur), int(m.group(1)) if m else 0))
            cur = []
    assert not cur, "a command continues past the end of its block"
    return cmds


def man_commands(path):
    """(text, expected status) of the man page's commands."""
    text = open(path, encoding="utf-8").read()
    unesc = lambda s: s.replace("\\-", "-").replace("\\(lq", '"').replace("\\(rq", '"')
    cmds = []
    section = None
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith(".SH"):
            section = line[3:].strip().strip('"')
        elif section == "EXAMPLES" and line == ".nf":
            body = []
            i += 1
            while lines[i] != ".fi":
                body.append(unesc(lines[i]))
                i += 1
            for cmd in commands("\n".join(body)):
                cmds.append(cmd)
        elif section == "FILES AND STANDARD STREAMS":
            for m in re.finditer(r'^\.BR? "(mivra [^"]*)"', line):
                cmds.append((unesc(m.group(1)), 100))
        i += 1
    return cmds


def man_statistics(path):
    """The example lines of the man page's STATISTICS section."""
    text = open(path, encoding="utf-8").read()
    body = text.split(".SH STATISTICS", 1)[1].split(".nf\n", 1)[1].split("\n.fi", 1)[0]
    return body.replace("\\\n", "").split("\n")


def check_man_statistics(path, root, env):
    """The STATISTICS example is what -s prints for a basis of 100,000 bytes
    (48 blocks and a short one) and a new file in which 1150 bytes stand in
    for its blocks 30 to 32."""
    d = os.path.join(root, "stats")
    os.makedirs(d)
    basis = hashlib.shake_256(b"basis").digest(100000)
    new = basis[:30 * 2048] + hashlib.shake_256(b"edit").digest(1150) + basis[33 * 2048:]
    for name, data in (("basis", basis), ("new", new)):
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
    got = []
    for cmd in ("mivra -s signature basis sig", "mivra -s delta sig new delta",
                "mivra -s patch basis delta out"):
        r = sh(cmd, d, env, capture_output=True, text=True)
        got += r.stderr.rstrip("\n").split("\n")
    want = man_statistics(path)
    if got != want:
        fail("man/mivra.1.in: the STATISTICS example is\n%s\nbut -s prints\n%s"
             % ("\n".join(want), "\n".join(got)))


# ---- The sandbox -------------------------------------------------------------

def make_sandbox(root):
    here = os.path.join(root, "here")
    bindir = os.path.join(root, "bin")
    for d in (here, bindir, os.path.join(root, "host"), os.path.join(root, "far")):
        os.makedirs(d)
    os.symlink(MIVRA, os.path.join(bindir, "mivra"))
    with open(os.path.join(bindir, "ssh"), "w") as f:
        f.write('#!/bin/sh\n# ssh HOST CMD, run here in ../HOST\n'
                'host=$1\nshift\ncd "%s/$host" || exit 255\nexec /bin/sh -c "$*"\n' % root)
    with open(os.path.join(bindir, "python3"), "w") as f:
        f.write("#!/bin/sh\n")
        if SANITIZED:
            libs = " ".join(subprocess.run([CC, "-print-file-name=" + lib], capture_output=True,
                                           text=True).stdout.strip()
                            for lib in ("libasan.so", "libubsan.so"))
            f.write('LD_PRELOAD="%s" ASAN_OPTIONS=detect_leaks=0 ' % libs)
        f.write('PYTHONPATH="%s" exec /usr/bin/python3 "$@"\n' % PY_DIR)
    for name in ("ssh", "python3"):
        os.chmod(os.path.join(bindir, name), 0o755)
    os.symlink(BUILD, os.path.join(here, "build"))
    env = dict(os.environ, PATH=bindir + ":" + os.environ["PATH"], LC_ALL="C")
    return here, env


def fixtures(root, here, env):
    mkpair = os.path.join(SOURCE, "bench", "mkpair.sh")
    small = os.path.join(root, "small")
    subprocess.run(["sh", mkpair, small, "1048576"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["sh", mkpair, here], check=True, stdout=subprocess.DEVNULL)
    old, new = os.path.join(small, "basis"), os.path.join(small, "similar")
    for src, dst in ((old, "here/old.img"), (new, "here/new.img"), (old, "here/mine.img"),
                     (old, "host/big.img"), (new, "host/new.img"),
                     (old, "here/old.tar"), (new, "here/new.tar"),
                     (new, "here/site.tar"), (old, "far/site.tar")):
        shutil.copyfile(src, os.path.join(root, dst))
    return old, new


def digest(path):
    try:
        return hashlib.sha256(open(path, "rb").read()).hexdigest()
    except FileNotFoundError:
        return None


INPUTS = ("old.img", "new.img", "old.sig", "new.delta", "old.tar", "new.tar")


def run_command(cmd, status, where, here, env):
    before = {p: digest(os.path.join(here, p)) for p in INPUTS} if status else {}
    r = sh(cmd, here, env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != status:
        fail("%s: `%s` exited with %d, not %d\n%s" % (where, cmd, r.returncode, status, r.stderr))
    for p, d in before.items():
        if digest(os.path.join(here, p)) != d:
            fail("%s: `%s` changed its input %s" % (where, cmd, p))


def run_console(block, where, here, env):
    entries = []
    for line in block.split("\n"):
        if line.startswith("$ "):
            entries.append([line[2:], []])
        else:
            entries[-1][1].append(line)
    for cmd, want in entries:
        r = sh(cmd, here, env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        got = r.stdout.rstrip("\n").split("\n") if r.stdout else []
        if got != want:
            fail("%s: `%s` printed\n%s\nnot\n%s" % (where, cmd, "\n".join(got), "\n".join(want)))


def uses_python(text):
    return "python3" in text


# ---- The multi-core signing recipe -----------------------------------------

def check_split_recipe(recipe, root, env):
    """The recipe, with smaller parts, against one job's signature."""
    size_re = re.compile(r"split -b (\d+)")
    written = int(size_re.search(recipe).group(1))
    cases = [  # (basis bytes, part bytes)
        (1000, 65536),               # under one part
        (65536 * 4, 65536),          # whole parts exactly
        (65536 * 30 + 123, 65536),   # more than 26 parts, a short last one
        (written + 1, written),      # the part size as written, two parts
    ]
    for n, (size, part) in enumerate(cases):
        d = os.path.join(root, "split%d" % n)
        os.makedirs(d)
        with open(os.path.join(d, "basis"), "wb") as f:
            f.write(hashlib.shake_256(b"%d" % n).digest(size))
        script = size_re.sub("split -b %d" % part, recipe)
        r = sh("set -e\n" + script, d, env, capture_output=True, text=True)
        if r.returncode != 0 or r.stderr:
            fail("signing by parts, %d bytes in parts of %d: status %d\n%s"
                 % (size, part, r.returncode, r.stderr))
            continue
        sh("mivra signature basis whole.sig", d, env, check=True)
        if not filecmp.cmp(os.path.join(d, "basis.sig"), os.path.join(d, "whole.sig"), False):
            fail("signing by parts, %d bytes in parts of %d: not the one job's signature"
                 % (size, part))
        left = sorted(f for f in os.listdir(d) if f.startswith("part."))
        if left:
            fail("signing by parts left %s" % left)


# ---- The run -------------------------------------------------------------------

def main():
    root = tempfile.mkdtemp(prefix="vx-docs.")
    try:
        here, env = make_sandbox(root)
        fixtures(root, here, env)
        env_install = dict(env, DESTDIR=os.path.join(root, "dest"))

        readme = os.path.join(SOURCE, "README.md")
        split_recipes = []
        for kind, text, line in readme_blocks(readme):
            where = "README.md:%d" % line
            if kind and uses_python(text) and not HAVE_PY:
                print("skipped without the Python package:", where)
                continue
            if kind == "sh":
                if "split -b" in text:
                    split_recipes.append(text)
                env_block = env_install if "cmake --install" in text else env
                for cmd, status in commands(text):
                    run_command(cmd, status, where, here, env_block)
            elif kind == "console":
                run_console(text, where, here, env)
            elif kind == "c":
                src = os.path.join(root, "block%d.c" % line)
                with open(src, "w") as f:
                    f.write(text + "\n")
                r = subprocess.run([CC, "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
                                    "-Wno-unused-function", "-I", os.path.join(SOURCE, "include"),
                                    src], capture_output=True, text=True)
                if r.returncode != 0:
                    fail("%s: the C block does not compile\n%s" % (where, r.stderr))
        # What the recipes promise (those that update a copy use the package).
        for a, b, what in (("here/new.img", "host/big.img", "the remote basis updated"),
                           ("host/new.img", "here/mine.img", "the local basis updated"))[:2 * HAVE_PY]:
            if not filecmp.cmp(os.path.join(root, a), os.path.join(root, b), False):
                fail("README.md: %s is not the new file" % what)
        if not os.path.exists(os.path.join(root, "dest", "usr", "local", "bin", "mivra")):
            fail("README.md: the install command installed no bin/mivra")
        if len(split_recipes) != 1:
            fail("README.md: %d multi-core signing recipes, not 1" % len(split_recipes))
        for recipe in split_recipes:
            check_split_recipe(recipe, root, env)

        man = os.path.join(SOURCE, "man", "mivra.1.in")
        check_man_statistics(man, root, env)
        man_cmds = man_commands(man)
        if len(man_cmds) < 5:
            fail("the man page: only %d commands found" % len(man_cmds))
        for cmd, status in man_cmds:
            run_command(cmd, status, "man/mivra.1.in", here, env)
        if not filecmp.cmp(os.path.join(root, "here/new.tar"), os.path.join(root, "here/rebuilt.tar"), False):
            fail("man/mivra.1.in: rebuilt.tar is not new.tar")
        if not filecmp.cmp(os.path.join(root, "here/site.tar"), os.path.join(root, "far/site.new"), False):
            fail("man/mivra.1.in: far's site.new is not the local site.tar")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("every command of README.md and the man page ran as written")
    return 0


if __name__ == "__main__":
    sys.exit(main())
