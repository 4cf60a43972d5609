#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Runs the command examples of README.md and checks what they print.

  readme-examples.py --readme README.md --label host|firmware|fuzz
                     [--tree DIR] [--built DIR]

What counts as an example, read from the README's fenced blocks in order:

- A ```sh block: every line is a command (a line ending in `\\` goes on);
  each must exit 0. Its output is not checked.
- Any block with lines that start with `$ `: a transcript. Each `$ ` line is
  a command, the lines below it what it prints, in that order, though other
  lines may come between them (whitespace runs count as one space; `...`
  stands for any text; a line ending in ` (re)` is a regular expression;
  `[N]` is the exit status, 0 when not given). Under `$ gdb ...`, the
  `(gdb) ` lines are what is typed: gdb runs them in batch mode.
- A block whose opening fence names a file (```toml file=stuck.toml) is
  written to that file first, for the examples below it.

The commands run one after another in one tree, as a reader would type them,
and shell variables they set carry over. With --label host that tree is a
copy of the source tree with no build folder (--tree: the copy's place), so
the README's own commands must build what they use. --built names a finished
host build, for commands that the README says need one (the benchmarks).

Commands that a test cannot run as written (a window, the whole suite again,
minutes of fuzzing, a firmware boot that waits for a person) have a rule
below: run under another label, bounded, or given a stand-in for a
placeholder, or not run at all with the reason said. A new example needs a
rule only when it is one of those."""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

# Where an example's port is written, a free one goes instead: the machine's
# other test runs may hold the README's.
README_PORT = "1234"


class Rule:
    def __init__(self, pattern, label="host", skip=None, replace=(), background=None,
                 until=None, absent=(), timeout=120, setup=None):
        self.pattern = re.compile(pattern)
        self.label = label          # the ctest that runs it: host, firmware or fuzz
        self.skip = skip            # why it is never run
        self.replace = replace      # (regex, text) applied to the command
        self.background = background  # runs beside the next gdb transcript; ready on this output
        self.until = until          # a command that keeps running passes once this appears
        self.absent = absent        # output that must not appear
        self.timeout = timeout      # seconds
        self.setup = setup          # shell run before it, in the same tree


FIRMWARE_SHELL = r"Shell> |Press ESC in \d+ seconds"
RULES = [
    Rule(r"^scripts/test\.sh", skip="the whole suite, this test among it"),
    Rule(r"^scripts/coverage\.sh",
         skip="the host tests again, instrumented, this test among them (minutes)"),
    Rule(r"&& ctest --preset host$", skip="the full host build and test run, this test among it"),
    Rule(r"^ctest --preset host -L firmware", replace=[(r"-L firmware", "-N -L firmware")]),
    Rule(r"^(gtkwave|pulseview)\b", skip="opens a window for a person"),
    Rule(r"^scripts/run\.sh --firmware --gdb", label="firmware", timeout=240,
         background=r"halted before the first instruction"),
    # These end by themselves: the machine powers off.
    Rule(r"^scripts/run\.sh --firmware --secure-boot", label="firmware", timeout=240),
    Rule(r"^scripts/run\.sh --firmware --exit-at-shell", label="firmware", timeout=240),
    Rule(r"^scripts/run\.sh --firmware --level 0\b", label="firmware", until=FIRMWARE_SHELL,
         absent=["QuarnDxe - Start"], timeout=240),
    Rule(r"^scripts/run\.sh --firmware", label="firmware", until=FIRMWARE_SHELL, timeout=240),
    Rule(r"--gdb \d+", background=r"gdb stub on 127\.0\.0\.1:"),
    # An AFL++ campaign of seconds on two instances, not minutes on all.
    Rule(r"^scripts/fuzz\.sh --engine afl \S+ \d+ \d+", label="fuzz", timeout=900,
         replace=[(r"^(scripts/fuzz\.sh --engine afl \S+) \d+ \d+", r"\1 10 2")]),
    # Into a scratch folder: the tracked corpus is the source tree's.
    Rule(r"^scripts/fuzz\.sh --merge (?!.*--into)", label="fuzz",
         replace=[(r"$", " --into {scratch}/merged")]),
    Rule(r"^scripts/fuzz\.sh --", label="fuzz"),
    # A campaign of seconds, not minutes (the README's figures for time and
    # jobs are `...` in what it prints, or written as the README has them).
    Rule(r"^scripts/fuzz\.sh \S+ \d+", label="fuzz", timeout=600,
         replace=[(r"^(scripts/fuzz\.sh \S+) \d+", r"\1 10")]),
    Rule(r"^QUARN_IMAGE_BOOT_COVERAGE=", label="fuzz", timeout=300,
         setup="mkdir -p build/fuzz/campaigns/image-boot"),
    Rule(r"^build/fuzz/fuzz/(\S+) FILE", label="fuzz",
         replace=[(r"^build/fuzz/fuzz/(\S+) FILE",
                   lambda m: "build/fuzz/fuzz/%s %s" % (m.group(1), first_seed(m.group(1))))]),
    Rule(r"^(build/fuzz/|fuzz/)", label="fuzz"),
    Rule(r"^bench/", timeout=600, replace=[(r"\bbuild/host\b", "{built}")]),
    Rule(r""),
]


def first_seed(target):
    folder = os.path.join("fuzz", target, "corpus")
    return os.path.join(folder, sorted(os.listdir(folder))[0])


class Example:
    def __init__(self, line, command, gdb=(), expected=(), status=0):
        self.line = line            # README line number
        self.command = command
        self.gdb = list(gdb)
        self.expected = list(expected)
        self.status = status


def logical_lines(lines):
    """(first line number, text) with backslash continuations joined."""
    joined = []
    for number, text in lines:
        if joined and joined[-1][1].endswith("\\"):
            joined[-1] = (joined[-1][0], joined[-1][1] + "\n" + text)
        else:
            joined.append((number, text))
    return joined


def read_readme(path):
    """The README's examples in order: Example objects and ("file", name, text) tuples."""
    items = []
    lines = open(path, encoding="utf-8").read().split("\n")
    at = 0
    while at < len(lines):
        fence = re.match(r"^```(\S*)(.*)$", lines[at])
        if not fence:
            at += 1
            continue
        start = at + 1
        end = start
        while end < len(lines) and not lines[end].startswith("```"):
            end += 1
        body = [(number + 1, lines[number]) for number in range(start, end)]
        at = end + 1
        language, extra = fence.group(1), fence.group(2)
        named = re.search(r"\bfile=(\S+)", extra)
        if named:
            items.append(("file", named.group(1), "\n".join(text for _, text in body) + "\n"))
            continue
        if any(text.startswith("$ ") for _, text in body):
            items.extend(read_transcript(body))
        elif language in ("sh", "bash", "shell"):
            for number, text in logical_lines(body):
                if text.strip() and not text.lstrip().startswith("#"):
                    items.append(Example(number, text))
    return items


def read_transcript(body):
    examples = []
    pending = []
    for number, text in body:
        if pending and pending[-1][1].endswith("\\"):
            pending.append((number, text))
            continue
        if pending:
            examples.append(Example(*logical_lines(pending)[0]))
            pending = []
        if text.startswith("$ "):
            pending.append((number, text[2:]))
            continue
        if not examples:
            continue
        current = examples[-1]
        if text.startswith("(gdb) ") and re.match(r"^\S*gdb\b", current.command):
            current.gdb.append(text[len("(gdb) "):])
        elif re.fullmatch(r"\[\d+\]", text.strip()):
            current.status = int(text.strip()[1:-1])
        elif text.strip():
            current.expected.append(text)
    if pending:
        examples.append(Example(*logical_lines(pending)[0]))
    return examples


def normal(text):
    return " ".join(text.split())


def matcher(expected):
    text = expected.rstrip()
    if text.endswith(" (re)"):
        return re.compile(normal(text[:-5]))
    parts = normal(text).split("...")
    return re.compile(".*".join(re.escape(part) for part in parts))


def check_output(expected_lines, output):
    """The first expected line not found in order, or None."""
    lines = [normal(line) for line in output.splitlines()]
    at = 0
    for expected in expected_lines:
        pattern = matcher(expected)
        while at < len(lines) and not pattern.fullmatch(lines[at]):
            at += 1
        if at == len(lines):
            return expected
        at += 1
    return None


def rule_for(command):
    for rule in RULES:
        if rule.pattern.search(command):
            return rule
    raise AssertionError("the last rule matches everything")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return str(probe.getsockname()[1])


class Runner:
    def __init__(self, tree, label, built, scratch, in_place):
        self.tree = tree
        self.in_place = in_place
        self.label = label
        self.built = built
        self.scratch = scratch
        self.port = free_port()
        self.env_file = os.path.join(scratch, "variables.sh")
        open(self.env_file, "w").close()
        self.companion = None       # (process, output file, example) beside a gdb transcript
        self.failures = []
        self.ran = 0
        self.skipped = []

    def adapt(self, text):
        text = re.sub(r"(?<=--gdb )%s\b|(?<=127\.0\.0\.1:)%s\b" % (README_PORT, README_PORT),
                      self.port, text)
        return text.replace("/tmp/", self.scratch + "/")

    def shell(self, command):
        # Variables set by one example are there for the next, as in one terminal.
        return ("set -a\n. %s\n%s\n__status=$?\nexport -p >%s.new\nexit $__status\n"
                % (self.env_file, command, self.env_file))

    def start(self, command, output_path):
        with open(output_path, "wb") as output:
            return subprocess.Popen(["bash", "-c", self.shell(command)], cwd=self.tree,
                                    stdin=subprocess.DEVNULL, stdout=output,
                                    stderr=subprocess.STDOUT, start_new_session=True)

    def keep_variables(self):
        if os.path.exists(self.env_file + ".new"):
            os.replace(self.env_file + ".new", self.env_file)

    def fail(self, example, reason, output=""):
        tail = "\n".join(output.splitlines()[-60:])
        self.failures.append("README.md:%d: %s\n  %s\n%s" % (
            example.line, example.command.split("\n")[0], reason,
            "".join("  | " + line + "\n" for line in tail.splitlines())))

    def run(self, items):
        for item in items:
            if isinstance(item, tuple):
                _, name, text = item
                if self.in_place:
                    continue  # never into the source tree; no example run there reads one
                with open(os.path.join(self.tree, name), "w") as file:
                    file.write(text)
                continue
            self.example(item)
        self.end_companion()

    def example(self, example):
        if re.match(r"^\S*gdb\b", example.command) and example.gdb:
            if self.companion is None:
                return  # its target runs under another label or was not run
            self.run_gdb(example)
            return
        self.end_companion()
        rule = rule_for(example.command)
        if rule.skip:
            if self.label == "host":
                self.skipped.append("README.md:%d: %s (%s)" % (example.line, example.command,
                                                               rule.skip))
            return
        if rule.label != self.label:
            return
        command = self.adapt(example.command)
        for pattern, replacement in rule.replace:
            command = re.sub(pattern, replacement, command)
        command = command.replace("{built}", self.built or "build/host")
        command = command.replace("{scratch}", self.scratch)
        if rule.setup:
            subprocess.run(["bash", "-c", rule.setup], cwd=self.tree, check=True)
        self.ran += 1
        output_path = os.path.join(self.scratch, "output-%d.txt" % example.line)
        print("README.md:%d: %s" % (example.line, command.split("\n")[0]), flush=True)
        process = self.start(command, output_path)
        if rule.background:
            if self.wait_for(process, output_path, rule.background, rule.timeout):
                self.companion = (process, output_path, example, rule)
            else:
                why = self.why_not(process, rule.background, rule.timeout)
                self.stop(process)
                self.fail(example, why, read(output_path))
            return
        if rule.until:
            seen = self.wait_for(process, output_path, rule.until, rule.timeout)
            self.stop(process)
            output = read(output_path)
            if not seen:
                self.fail(example, self.why_not(process, rule.until, rule.timeout), output)
                return
            self.judge(example, rule, output, None)
            return
        try:
            status = process.wait(timeout=rule.timeout)
        except subprocess.TimeoutExpired:
            self.stop(process)
            self.fail(example, "still running after %d s" % rule.timeout, read(output_path))
            return
        self.keep_variables()
        self.judge(example, rule, read(output_path), status)

    def judge(self, example, rule, output, status):
        if status is not None and status != example.status:
            self.fail(example, "exit status %d, the README says %d" % (status, example.status),
                      output)
            return
        missing = check_output([self.adapt(line) for line in example.expected], output)
        if missing is not None:
            self.fail(example, "no line (in order) matching: %s" % missing.strip(), output)
            return
        for text in rule.absent:
            if text in output:
                self.fail(example, "printed %r, which the README says it does not" % text,
                          output)
                return

    def run_gdb(self, example):
        process, _, _, rule = self.companion
        commands = os.path.join(self.scratch, "gdb-%d.gdb" % example.line)
        with open(commands, "w") as file:
            for line in example.gdb:
                file.write(self.adapt(line) + "\n")
        words = self.adapt(example.command).split()
        command = " ".join([words[0], "-batch"] + words[1:] + ["-x", commands])
        self.ran += 1
        print("README.md:%d: %s (%d commands)" % (example.line, example.command,
                                                  len(example.gdb)), flush=True)
        output_path = os.path.join(self.scratch, "output-%d.txt" % example.line)
        debugger = self.start(command, output_path)
        try:
            status = debugger.wait(timeout=rule.timeout)
        except subprocess.TimeoutExpired:
            self.stop(debugger)
            self.fail(example, "gdb still running after %d s" % rule.timeout, read(output_path))
            return
        self.judge(example, Rule(""), read(output_path), status)

    def end_companion(self):
        if self.companion is None:
            return
        process, output_path, example, rule = self.companion
        self.companion = None
        try:
            status = process.wait(timeout=20 if rule.label == "host" else 0.1)
        except subprocess.TimeoutExpired:
            status = None  # a firmware boot runs on until someone ends it
        self.stop(process)
        self.judge(example, rule, read(output_path), status)

    @staticmethod
    def why_not(process, pattern, timeout):
        if process.poll() is not None:
            return "ended with exit status %d before printing /%s/" % (process.returncode, pattern)
        return "never printed /%s/ within %d s" % (pattern, timeout)

    @staticmethod
    def wait_for(process, output_path, pattern, timeout):
        deadline = time.monotonic() + timeout
        expression = re.compile(pattern)
        while time.monotonic() < deadline:
            if expression.search(read(output_path)):
                return True
            if process.poll() is not None:
                return bool(expression.search(read(output_path)))
            time.sleep(0.2)
        return False

    @staticmethod
    def stop(process):
        # Ctrl-C first, as a person would; then for good.
        for sent in (signal.SIGINT, signal.SIGKILL):
            if process.poll() is not None:
                break
            try:
                os.killpg(process.pid, sent)
            except ProcessLookupError:
                break
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        # Whatever it left in its process group (QEMU under run.sh) goes too.
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def read(path):
    with open(path, "rb") as file:
        return file.read().decode("utf-8", "replace")


def copy_tree(source, target):
    """The source tree as a fresh clone has it: tracked and new files, no build."""
    listed = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True)
    if listed.returncode == 0:
        names = [name for name in listed.stdout.decode().split("\0") if name]
    else:
        names = []
        for root, folders, files in os.walk(source):
            folders[:] = [f for f in folders if f != ".git" and (root != source or f != "build")]
            names += [os.path.relpath(os.path.join(root, f), source) for f in files]
    for name in names:
        if name.startswith("build/") or not os.path.lexists(os.path.join(source, name)):
            continue
        os.makedirs(os.path.join(target, os.path.dirname(name)), exist_ok=True)
        shutil.copy2(os.path.join(source, name), os.path.join(target, name),
                     follow_symlinks=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--readme", required=True)
    parser.add_argument("--label", choices=["host", "firmware", "fuzz"], default="host")
    parser.add_argument("--tree", help="where the copy of the source tree goes (default: a "
                        "temporary folder); with --in-place, the tree the commands run in")
    parser.add_argument("--in-place", action="store_true",
                        help="run in the README's own tree and its build folder")
    parser.add_argument("--built", help="a finished host build, for the benchmarks")
    arguments = parser.parse_args()

    if arguments.label == "firmware":
        missing = [name for name in (os.environ.get("QUARN_QEMU", "qemu-system-x86_64"),)
                   if shutil.which(name) is None]
        missing += [name for name in (
            os.environ.get("QUARN_OVMF_CODE", "/usr/share/OVMF/OVMF_CODE_4M.fd"),
            os.environ.get("QUARN_OVMF_VARS", "/usr/share/OVMF/OVMF_VARS_4M.fd"))
            if not os.path.isfile(name)]
        if missing:
            print("SKIPPED: the README's firmware examples need " + ", ".join(missing))
            return 77
    readme = os.path.abspath(arguments.readme)
    source = os.path.dirname(readme)
    items = read_readme(readme)
    scratch = tempfile.mkdtemp(prefix="quarn-readme-")
    try:
        if arguments.in_place:
            tree = source
        else:
            tree = os.path.abspath(arguments.tree or os.path.join(scratch, "tree"))
            if os.path.exists(tree):
                shutil.rmtree(tree)
            copy_tree(source, tree)
            shutil.copy2(readme, os.path.join(tree, "README.md"))
        runner = Runner(tree, arguments.label, arguments.built and os.path.abspath(
            arguments.built), scratch, arguments.in_place)
        os.chdir(tree)
        runner.run(items)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for line in runner.skipped:
        print("not run: " + line)
    if runner.failures:
        print("\n%d of %d README examples failed:\n" % (len(runner.failures), runner.ran))
        print("\n".join(runner.failures))
        return 1
    print("%d README examples ran as written" % runner.ran)
    return 0


if __name__ == "__main__":
    sys.exit(main())
