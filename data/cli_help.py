"""Reads the --help texts of the Qordex programs into a small structure.

The manual pages and the bash completion are made from what the built
programs print, so that a new option or command shows up in both without
anyone writing it twice.  The reader knows only the shape every help text
has, not any one text:

    Usage: PROGRAM FORM...        (continued on deeper lines; further forms
           PROGRAM OTHER FORM      start with the program's name again)

    Prose, wrapped at will.

    Heading:
      TERM   description          (two spaces or more after the term)
               more description   (indented deeper than the term)
      an example line             (indented, no description)
"""

import os
import re
import subprocess
import tempfile
from dataclasses import dataclass, field

# A term and its description, apart by two spaces or more (or a tab).
_ITEM = re.compile(r"^(?P<indent> +)(?P<term>\S(?:.*?\S)?)(?: {2,}|\t)(?P<desc>\S.*)$")
# A word that is a placeholder for a value: FILE, HOST:PORT, N, ADDR...
_METAVAR = re.compile(r"^@?[A-Z][A-Z0-9_:.-]*$")
# An option as it appears in running text: -c, --port, --http1.1.
_OPTION = re.compile(r"(?:^|(?<=[\s\[(|,;]))(--?[A-Za-z][A-Za-z0-9_.-]*)")


@dataclass
class Item:
    term: str
    lines: list = field(default_factory=list)  # the description, line by line
    indent: int = 0


@dataclass
class Block:
    kind: str  # "prose", "heading", "items" or "example"
    lines: list = field(default_factory=list)  # prose, heading and example lines
    items: list = field(default_factory=list)  # the items of an "items" block


@dataclass
class Help:
    forms: list = field(default_factory=list)  # the usage forms, one line each
    blocks: list = field(default_factory=list)

    def items_under(self, heading):
        """The items of the block that follows the heading `heading` ("Commands")."""
        for i, block in enumerate(self.blocks):
            if block.kind == "heading" and block.lines[0].rstrip(":") == heading:
                for later in self.blocks[i + 1:]:
                    if later.kind == "items":
                        return later.items
                    if later.kind == "heading":
                        break
        return []


class HelpError(Exception):
    pass


def run(program, *args):
    """What `program args` prints on standard output.  The environment is
    reduced to what does not change the text, so the pages say
    "~/.local/share/..." rather than the builder's own home."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": "~",
        "LC_ALL": "C.UTF-8",
        "QT_QPA_PLATFORM": "offscreen",
    }
    try:
        done = subprocess.run([program, *args], env=env, capture_output=True, timeout=60,
                              stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise HelpError(f"{program} {' '.join(args)}: {e}")
    if done.returncode != 0:
        raise HelpError(f"{program} {' '.join(args)} ended with status {done.returncode}: "
                        f"{done.stderr.decode(errors='replace').strip()}")
    text = done.stdout.decode("utf-8", errors="replace")
    if not text.strip():
        raise HelpError(f"{program} {' '.join(args)} printed nothing")
    return text


def parse(text):
    """The usage forms and the blocks of one help text."""
    lines = [line.rstrip().expandtabs() for line in text.splitlines()]
    help_ = Help()
    i = 0
    while i < len(lines) and not lines[i].strip():
        i += 1
    if i < len(lines) and lines[i].startswith("Usage:"):
        first = lines[i][len("Usage:"):].strip()
        program = first.split()[0] if first else ""
        help_.forms.append(first)
        i += 1
        while i < len(lines) and lines[i].strip():
            line = lines[i].strip()
            if program and (line == program or line.startswith(program + " ")):
                help_.forms.append(line)
            else:
                help_.forms[-1] += " " + line
            i += 1
        help_.forms = [" ".join(f.split()) for f in help_.forms]
    paragraph = []
    for line in lines[i:] + [""]:
        if line.strip():
            paragraph.append(line)
        elif paragraph:
            help_.blocks.extend(_blocks_of(paragraph))
            paragraph = []
    return help_


def _blocks_of(paragraph):
    blocks = []

    def add(kind, line=None):
        if not blocks or blocks[-1].kind != kind or kind == "heading":
            blocks.append(Block(kind))
        if line is not None:
            blocks[-1].lines.append(line)
        return blocks[-1]

    for n, line in enumerate(paragraph):
        indent = len(line) - len(line.lstrip())
        text = line.strip()
        last = blocks[-1] if blocks else None
        if indent == 0:
            following = paragraph[n + 1] if n + 1 < len(paragraph) else ""
            if text.endswith(":") and len(text) < 40 and following.startswith(" "):
                add("heading", text)
            else:
                add("prose", text)
            continue
        if last is not None and last.kind == "items" and indent > last.items[-1].indent:
            last.items[-1].lines.append(text)
            continue
        match = _ITEM.match(line)
        if match:
            add("items").items.append(Item(match["term"], [match["desc"]], indent))
        elif text.startswith("-"):
            # An option too long for its column, one space before its
            # description, or with the description on the next lines.
            term, desc = _split_option_line(text)
            add("items").items.append(Item(term, [desc] if desc else [], indent))
        else:
            add("example", text)
    return blocks


def _split_option_line(text):
    """An option line without a gap: the options and their placeholders, then
    the description."""
    tokens = text.split(" ")
    n = 0
    while n < len(tokens):
        token = tokens[n].strip("[](),")
        if not (token.startswith("-") or token == "|" or "|" in token
                or _METAVAR.match(token) or token.startswith(("'", '"'))):
            break
        n += 1
    return " ".join(tokens[:n]), " ".join(tokens[n:])


def commands(help_):
    """The (name, summary) pairs that a program's help lists under "Commands".
    A name too long for its column may leave one space only before its
    summary; such a line still names a command."""
    out = []
    for i, block in enumerate(help_.blocks):
        if block.kind != "heading" or block.lines[0].rstrip(":") != "Commands":
            continue
        for later in help_.blocks[i + 1:]:
            if later.kind == "heading" or later.kind == "prose":
                break
            for item in later.items:
                out.append((item.term.split()[0], " ".join(item.lines)))
            for line in later.lines:
                name, _, summary = line.partition(" ")
                out.append((name, summary.strip()))
        break
    return out


def options_in(text):
    """Every option named in `text`, in order, without repeats."""
    seen = []
    for match in _OPTION.finditer(text):
        name = match.group(1).rstrip(".")
        if name not in seen:
            seen.append(name)
    return seen


@dataclass
class Value:
    metavars: list = field(default_factory=list)  # FILE, HOST:PORT...
    words: list = field(default_factory=list)  # the literal choices: base64, uu...


def option_values(help_):
    """For each option that takes a value, what the usage forms and the item
    terms say about that value; options without a value are not listed."""
    values = {}
    terms = {item.term for block in help_.blocks for item in block.items}
    places = list(help_.forms) + [t for block in help_.blocks for t in
                                  (item.term for item in block.items)]
    for place in places:
        for match in _OPTION.finditer(place):
            name = match.group(1).rstrip(".")
            rest = place[match.end(1):]
            if rest.startswith("="):
                word = rest[1:].split()[0] if rest[1:].split() else ""
            elif rest.startswith(" "):
                word = rest.split()[0] if rest.split() else ""
            else:
                continue
            word = word.strip("[](),;")
            if not word or word.startswith("-") or word == "|":
                continue
            value = values.setdefault(name, Value())
            # "-c, --count=N": the aliases before it in the same term share the value.
            if place in terms:
                for alias in _OPTION.findall(place[:match.start(1)]):
                    values[alias.rstrip(".")] = value
            for alternative in word.strip("'\"").split("|"):
                if not alternative:
                    continue
                if _METAVAR.match(alternative) or word.startswith(("'", '"')):
                    metavar = alternative.lstrip("@").rstrip(".")
                    if metavar not in value.metavars:
                        value.metavars.append(metavar)
                elif alternative not in value.words:
                    value.words.append(alternative)
    return values


def keywords(help_, values):
    """The words a command takes as operands: the literal words of its usage
    forms (get|head|post, lookup) outside brackets, and the first words of
    the items under its own "Commands" heading."""
    out = []
    for form in help_.forms:
        depth = 0
        skip = False
        for token in form.split()[2:]:  # past "PROGRAM COMMAND"
            opening = token.count("[") + token.count("(")
            closing = token.count("]") + token.count(")")
            at_top = depth == 0 and opening == 0
            depth += opening - closing
            bare = token.strip("[]()")
            if skip:
                skip = False
                continue
            if bare.startswith("-"):
                # The next word is this option's value unless the group closed.
                skip = bare in values and token == token.rstrip("])")
                continue
            alternatives = bare.split("|")
            if at_top and all(re.fullmatch(r"[a-z][a-z0-9-]*", a) for a in alternatives):
                out.extend(a for a in alternatives if a not in out)
    for item in help_.items_under("Commands"):
        word = item.term.split()[0]
        if re.fullmatch(r"[a-z][a-z0-9-]*", word) and word not in out:
            out.append(word)
    return out


def write_whole(path, text, mode):
    """Writes `text` to `path` so that the file appears whole or not at all."""
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    fd, temp = tempfile.mkstemp(dir=folder, prefix=".tmp-")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(temp, mode)
        os.replace(temp, path)
    except BaseException:
        os.unlink(temp)
        raise
