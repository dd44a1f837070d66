#!/usr/bin/env python3
"""Writes the manual page of a Qordex program from what it prints for --help.

With --commands the page also gets one section per command, made from
`PROGRAM COMMAND --help` for every command that `PROGRAM --help` lists.
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli_help  # noqa: E402

_METAVAR = re.compile(r"^@?[A-Z][A-Z0-9_:.-]*$")
# A description line that starts a case of its own ("uu: UUencode lines").
_CASE = re.compile(r"^[a-z][\w.-]*(?: \([^)]*\))?: ")


def escape(text):
    """Roff text for `text`: backslashes, minus signs and quotes kept as typed."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    text = text.replace("'", "\\(aq").replace("`", "\\(ga")
    return text


def line(text):
    """One line of running text; a leading dot or quote would read as a request."""
    text = escape(text)
    return "\\&" + text if text.startswith((".", "'")) else text


def _word(word, bold):
    """One word of a synopsis or an option term, in bold, italics or roman."""
    if not word:
        return ""
    for sep in "|,":
        if sep in word and word != sep:
            return sep.join(_word(part, bold) for part in word.split(sep))
    lead = re.match(r"^[\[(]*", word).group(0)
    trail = re.search(r"[\])]*(\.\.\.)?[\])]*$", word).group(0)
    core = word[len(lead):len(word) - len(trail)] if trail else word[len(lead):]
    if not core:
        return escape(word)
    if core.startswith("-") and len(core) > 1:
        name, eq, value = core.partition("=")
        out = "\\fB" + escape(name) + "\\fR"
        if eq:
            out += "=" + _word(value, False)
    elif bold:
        out = "\\fB" + escape(core) + "\\fR"
    elif _METAVAR.match(core):
        at = "@" if core.startswith("@") else ""
        out = at + "\\fI" + escape(core[len(at):]) + "\\fR"
    else:
        out = escape(core)
    return escape(lead) + out + escape(trail)


def words(text, bold_first=0):
    """A synopsis form or an option term: options bold, placeholders italic."""
    parts = text.split(" ")
    out = " ".join(_word(w, i < bold_first) for i, w in enumerate(parts))
    return "\\&" + out if out.startswith((".", "'")) else out


def term(text):
    # A term that is a plain word (a command of a command) is typed as is.
    first = text.split()[0] if text.split() else ""
    return words(text, 1 if re.fullmatch(r"[a-z][a-z0-9-]*", first) else 0)


def synopsis(forms, bold_first):
    # Each form on lines of its own, the lines after its first indented.
    out = [".in +4n"]
    for n, form in enumerate(forms):
        if n:
            out.append(".br")
        out.extend([".ti -4n", words(form, bold_first)])
    out.append(".in")
    return out


def blocks(help_, heading_macro, upper):
    out = []
    for block in help_.blocks:
        if block.kind == "heading":
            title = block.lines[0].rstrip(":")
            out.append(f'{heading_macro} "{escape(title.upper() if upper else title)}"')
        elif block.kind == "prose":
            out.append(".PP")
            out.extend(line(text) for text in block.lines)
        elif block.kind == "example":
            out.extend([".PP", ".RS", ".nf"])
            out.extend(line(text) for text in block.lines)
            out.extend([".fi", ".RE"])
        else:
            for item in block.items:
                out.extend([".TP", term(item.term)])
                for n, text in enumerate(item.lines):
                    if n and _CASE.match(text):
                        out.append(".br")
                    out.append(line(text))
    return out


def page(args):
    top = cli_help.parse(cli_help.run(args.program, "--help"))
    title = escape(args.name.upper())
    out = [
        f'.TH {title} 1 "{args.date}" "Qordex {escape(args.version)}" "User Commands"',
        # Ragged right and no hyphenation: option names stay whole and copyable.
        ".nh",
        ".ad l",
        ".SH NAME",
        f"{escape(args.name)} \\- {escape(args.summary)}",
        ".SH SYNOPSIS",
    ]
    out.extend(synopsis(top.forms, 1))
    out.append(".SH DESCRIPTION")
    out.extend(blocks(top, ".SH", True))
    if args.commands:
        listed = cli_help.commands(top)
        if not listed:
            raise cli_help.HelpError(f"{args.program} --help lists no commands")
        for name, _ in listed:
            sub = cli_help.parse(cli_help.run(args.program, name, "--help"))
            out.append(f'.SH "{escape(args.name + " " + name)}"')
            out.extend(synopsis(sub.forms, 2))
            out.extend(blocks(sub, ".SS", False))
    if args.see_also:
        out.append('.SH "SEE ALSO"')
        out.append(",\n".join(f".BR {escape(n)} (1)" for n in args.see_also))
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True, help="the built program to ask")
    parser.add_argument("--name", required=True, help="the name the page is under")
    parser.add_argument("--summary", required=True, help="the line after the name in NAME")
    parser.add_argument("--version", required=True)
    parser.add_argument("--date", required=True, help="YYYY-MM-DD")
    parser.add_argument("--commands", action="store_true",
                        help="add a section for each command the help lists")
    parser.add_argument("--see-also", action="append", default=[])
    parser.add_argument("--output", required=True)
    args = parser.parse_args()
    try:
        text = page(args)
    except cli_help.HelpError as e:
        print(f"make_manpage: {e}", file=sys.stderr)
        return 1
    cli_help.write_whole(args.output, text, 0o644)
    return 0


if __name__ == "__main__":
    sys.exit(main())
