"""The manual page and bash completion writers, over a fixture program with
the help texts the option table will print, and over this build's own pages.

Run by ctest with the source folder and the build's generated/ folder in the
environment (QORDEX_SOURCE_DIR, QORDEX_GENERATED, QORDEX_BIN_DIR).
"""

import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("QORDEX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
DATA = os.path.join(SOURCE, "data")
FAKE = os.path.join(SOURCE, "tests", "package", "fixture", "fake-cli")
PYTHON = "/usr/bin/python3"


def write_page(program, out, commands=True):
    args = [PYTHON, os.path.join(DATA, "make_manpage.py"), "--program", program,
            "--name", "fake-cli", "--summary", "fake things", "--version", "9.8.7",
            "--date", "2026-01-02", "--see-also", "qordex", "--output", out]
    if commands:
        args.append("--commands")
    return subprocess.run(args, capture_output=True, text=True)


def write_completion(program, out):
    return subprocess.run([PYTHON, os.path.join(DATA, "make_completion.py"), "--program", program,
                           "--version", "9.8.7", "--output", out], capture_output=True, text=True)


def render(page):
    """The page as man shows it, and what man and groff said about it."""
    done = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page],
                          capture_output=True, text=True)
    shown = subprocess.run(["man", "-l", page], capture_output=True, text=True,
                           env=dict(os.environ, MANWIDTH="100", MAN_KEEP_FORMATTING=""))
    return shown.stdout, done.stderr + shown.stderr


def complete(script, line, program="qordex-cli"):
    """The candidates bash offers for the last word of `line` (words apart by
    spaces; a trailing space starts a new, empty word), and what the script
    asked of compopt."""
    words = line.split(" ")
    shell = f"""
source {script!r} || exit 9
compopt() {{ asked="$asked $*"; }}
COMP_WORDS=({' '.join(repr(w) for w in [program] + words)})
COMP_CWORD={len(words)}
COMPREPLY=()
asked=
_{program.replace('-', '_')}
printf '%s\\n' "${{COMPREPLY[@]}}"
printf 'compopt:%s\\n' "$asked"
"""
    done = subprocess.run(["bash", "--norc", "--noprofile", "-c", shell], capture_output=True,
                          text=True)
    if done.returncode != 0:
        raise AssertionError(f"bash failed: {done.stderr}")
    lines = done.stdout.splitlines()
    return [l for l in lines[:-1] if l], lines[-1][len("compopt:"):].split()


@unittest.skipUnless(shutil.which("man") and shutil.which("bash"), "needs man-db and bash")
class WritersOverAFixture(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="helpdoc-")
        # The fixture's name is what completion binds; give it qordex-cli's.
        self.program = os.path.join(self.dir, "qordex-cli")
        os.symlink(FAKE, self.program)
        self.page = os.path.join(self.dir, "fake-cli.1")
        self.script = os.path.join(self.dir, "completion")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_page_has_a_section_per_command_and_renders_cleanly(self):
        done = write_page(self.program, self.page)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.page, encoding="utf-8") as f:
            source = f.read()
        shown, said = render(self.page)
        self.assertEqual(said, "", "man or groff complained")
        for heading in ["NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS",
                        "fake-cli alpha", "fake-cli beta-gamma", "SEE ALSO"]:
            self.assertIn("\n" + heading + "\n", "\n" + shown, heading)
        self.assertIn("fake-cli - fake things", shown)
        self.assertIn("Qordex 9.8.7", shown)
        # Options are typed as shown: minus signs and plain quotes, in bold.
        self.assertIn(r"\fB\-c\fR, \fB\-\-count\fR=\fIN\fR", source)
        self.assertIn(r"\fB\-\-very\-long\-option\-name\-here\fR \fIVALUE\fR", source)
        self.assertIn("--very-long-option-name-here VALUE\n", shown)
        self.assertIn("the description on the next line", shown)
        self.assertIn("'fake-cli COMMAND --help' describes a command.", shown)
        # Text that looks like a request is still text.
        self.assertIn(".dots and 'quotes' and back\\slashes", shown)
        # A list of cases keeps one case a line.
        lines = [l.strip() for l in shown.splitlines()]
        self.assertIn("fast: quickly", lines)
        self.assertIn("slow: carefully", lines)
        # Both usage forms of a command, each on a line of its own.
        self.assertIn("fake-cli beta-gamma [--force] start|stop NAME", lines)
        self.assertIn("fake-cli beta-gamma --list", lines)
        self.assertIn("fake-cli alpha -c 2 notes.txt", lines)

    def test_a_help_that_fails_stops_the_build_and_keeps_the_old_file(self):
        broken = os.path.join(self.dir, "broken-cli")
        os.symlink(FAKE, broken)
        for writer, out in ((write_page, self.page), (write_completion, self.script)):
            with open(out, "w") as f:
                f.write("old\n")
            done = writer(broken, out)
            self.assertEqual(done.returncode, 1, writer.__name__)
            self.assertIn("broken --help ended with status 1", done.stderr)
            self.assertIn("cannot say", done.stderr)
            with open(out) as f:
                self.assertEqual(f.read(), "old\n", "the old file stays whole")
        self.assertEqual(sorted(os.listdir(self.dir)),
                         sorted(["broken-cli", "qordex-cli", "fake-cli.1", "completion"]),
                         "no temporary file left behind")

    def test_completion_offers_what_the_help_texts_name(self):
        done = write_completion(self.program, self.script)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(subprocess.run(["bash", "-n", self.script]).returncode, 0)
        cases = [
            # (line, candidates, compopt asked)
            ("", ["alpha", "beta-gamma", "-h", "--help", "--version"], []),
            ("be", ["beta-gamma"], []),
            ("alpha --", ["--count", "--mode", "--format", "--out", "--root", "--server",
                          "--very-long-option-name-here", "--quiet", "--help"], []),
            ("alpha --format ", ["text", "json"], []),
            ("alpha --format j", ["json"], []),
            ("alpha --format=j", ["--format=json"], []),
            ("alpha --format = t", ["text"], []),
            ("alpha --out ", [], ["-o", "default"]),
            ("alpha -c ", [], []),
            ("alpha --very-long-option-name-here ", [], []),
            ("alpha -q ", [], ["-o", "default"]),
            ("beta-gamma ", ["start", "stop"], []),
            ("beta-gamma --force st", ["start", "stop"], []),
            ("beta-gamma start ", [], ["-o", "default"]),
            ("beta-gamma -- -", [], []),
        ]
        for line, want, asked in cases:
            got, opts = complete(self.script, line)
            if line.endswith("--"):
                self.assertTrue(set(want) <= set(got), f"{line!r}: {got}")
            elif line == "beta-gamma -- -":
                self.assertNotIn("--force", got, "no options past --")
            else:
                self.assertEqual(got, want, f"{line!r}")
                self.assertEqual(opts, asked, f"{line!r}")
        dirs, _ = complete(self.script, "alpha --root ")
        self.assertNotIn("completion", dirs, "a folder option offers folders only")


GENERATED = os.environ.get("QORDEX_GENERATED")
BIN = os.environ.get("QORDEX_BIN_DIR")


@unittest.skipUnless(GENERATED and BIN and shutil.which("man"), "needs this build's pages")
class ThisBuildsPages(unittest.TestCase):
    """The pages and the completion the build made from the real programs."""

    def commands(self):
        import sys
        sys.path.insert(0, DATA)
        import cli_help
        top = cli_help.parse(cli_help.run(os.path.join(BIN, "qordex-cli"), "--help"))
        return cli_help, [name for name, _ in cli_help.commands(top)]

    def test_both_pages_render_cleanly_with_every_command(self):
        cli_help, names = self.commands()
        self.assertGreaterEqual(len(names), 20)
        for page in ("qordex.1", "qordex-cli.1"):
            shown, said = render(os.path.join(GENERATED, "man", page))
            self.assertEqual(said, "", page)
            self.assertIn("NAME", shown)
        shown, _ = render(os.path.join(GENERATED, "man", "qordex-cli.1"))
        for name in names:
            self.assertIn("\nqordex-cli " + name + "\n", shown, name)

    def test_completion_knows_every_command_and_option(self):
        cli_help, names = self.commands()
        script = os.path.join(GENERATED, "completion", "qordex-cli")
        got, _ = complete(script, "")
        self.assertTrue(set(names) <= set(got), got)
        for name in names:
            text = cli_help.run(os.path.join(BIN, "qordex-cli"), name, "--help")
            offered, _ = complete(script, name + " -")
            missing = set(cli_help.options_in(text)) - set(offered)
            self.assertEqual(missing, set(), name)


if __name__ == "__main__":
    unittest.main()
