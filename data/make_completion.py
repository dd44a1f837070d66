#!/usr/bin/env python3
"""Writes the bash completion of qordex-cli from what it prints for --help.

Commands come from `qordex-cli --help`; each command's options, the values
they take and the words it takes as operands come from
`qordex-cli COMMAND --help`.  Nothing here names a command or an option.
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli_help  # noqa: E402

# What a placeholder asks for, by its name.
_FILE = re.compile(r"^(FILE|IN|OUT|LOCAL|PATH)$|FILE$")
_DIR = re.compile(r"^(DIR|FOLDER)$|DIR$")
_HOST = re.compile(r"^(HOST|ADDR|SERVER)$|^HOST:")

_TEMPLATE = r'''# bash completion for qordex-cli                            -*- shell-script -*-
# Made from the --help texts of qordex-cli @VERSION@ when it was built.

# The kind of value OPTION of COMMAND takes, then its choices: "KIND WORD...",
# KIND being file, dir, host or text.  Fails for an option without a value.
_qordex_cli_value()
{
    case "$1 $2" in
@VALUES@
    *) return 1 ;;
    esac
}

# The options of COMMAND, then the words it takes as operands.
_qordex_cli_options()
{
    case $1 in
@OPTIONS@
    esac
}

_qordex_cli_keywords()
{
    case $1 in
@KEYWORDS@
    esac
}

_qordex_cli()
{
    local cur=${COMP_WORDS[COMP_CWORD]} cword=$COMP_CWORD
    local prev= option= prefix=
    ((cword > 0)) && prev=${COMP_WORDS[cword - 1]}
    COMPREPLY=()

    if ((cword == 1)); then
        COMPREPLY=($(compgen -W "@COMMANDS@ @TOPOPTIONS@" -- "$cur"))
        return
    fi
    local command=${COMP_WORDS[1]}

    # A value after "--option=": bash may or may not split the word at "=".
    if [[ $cur == =* && $prev == -* ]]; then
        option=$prev cur=${cur#=}
    elif [[ $prev == = ]] && ((cword > 2)); then
        option=${COMP_WORDS[cword - 2]}
    elif [[ $cur == --*=* ]]; then
        option=${cur%%=*} prefix=${cur%%=*}= cur=${cur#*=}
    elif [[ $prev == -* ]]; then
        option=$prev
    fi

    local spec
    if [[ -n $option ]] && spec=$(_qordex_cli_value "$command" "$option"); then
        local kind=${spec%% *} choices=
        [[ $spec == *" "* ]] && choices=${spec#* }
        [[ -n $choices ]] && COMPREPLY=($(compgen -P "$prefix" -W "$choices" -- "$cur"))
        case $kind in
        file)
            if ((${#COMPREPLY[@]})); then
                local name
                while IFS= read -r name; do
                    COMPREPLY+=("$prefix$name")
                done < <(compgen -f -- "$cur")
                compopt -o filenames 2>/dev/null
            else
                compopt -o default 2>/dev/null
            fi
            ;;
        dir) COMPREPLY+=($(compgen -P "$prefix" -d -- "$cur"))
             compopt -o filenames 2>/dev/null ;;
        host) COMPREPLY+=($(compgen -P "$prefix" -A hostname -- "$cur")) ;;
        esac
        return
    fi

    # Past "--" everything is an operand; an operand word is offered until one is given.
    local i word ended= given= keywords
    keywords=$(_qordex_cli_keywords "$command")
    for ((i = 2; i < cword; i++)); do
        word=${COMP_WORDS[i]}
        [[ $word == -- ]] && ended=1
        [[ " $keywords " == *" $word "* ]] && given=1
    done
    if [[ -z $ended && $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_qordex_cli_options "$command")" -- "$cur"))
        return
    fi
    if [[ -n $keywords && -z $given ]]; then
        COMPREPLY=($(compgen -W "$keywords" -- "$cur"))
        return
    fi
    compopt -o default 2>/dev/null
}
complete -F _qordex_cli qordex-cli
'''


def quoted(word):
    """A word as bash reads it inside a case pattern."""
    return re.sub(r"([^A-Za-z0-9_./:=+-])", r"\\\1", word)


def kind_of(value):
    for metavar in value.metavars:
        if _FILE.search(metavar):
            return "file"
        if _DIR.search(metavar):
            return "dir"
        if _HOST.search(metavar):
            return "host"
    return "text"


def script(program, version):
    top = cli_help.parse(cli_help.run(program, "--help"))
    listed = [name for name, _ in cli_help.commands(top)]
    if not listed:
        raise cli_help.HelpError(f"{program} --help lists no commands")
    top_text = "\n".join(top.forms) + "\n"
    for block in top.blocks:
        top_text += " ".join(item.term for item in block.items) + "\n"
    top_options = [o for o in cli_help.options_in(top_text)]
    values, options, keywords = [], [], []
    for name in listed:
        text = cli_help.run(program, name, "--help")
        help_ = cli_help.parse(text)
        taking = cli_help.option_values(help_)
        names = cli_help.options_in(text)
        options.append(f"    {quoted(name)}) echo {' '.join(quoted(o) for o in names)} ;;")
        for option in names:
            if option in taking:
                value = taking[option]
                choices = " ".join(quoted(w) for w in value.words)
                spec = (kind_of(value) + " " + choices).strip()
                values.append(f'    {quoted(name)}\\ {quoted(option)}) echo "{spec}" ;;')
        words = cli_help.keywords(help_, taking)
        if words:
            keywords.append(f"    {quoted(name)}) echo {' '.join(quoted(w) for w in words)} ;;")
    text = _TEMPLATE
    for key, lines in (("@VALUES@", values), ("@OPTIONS@", options), ("@KEYWORDS@", keywords)):
        text = text.replace(key, "\n".join(lines) if lines else "    *) ;;")
    text = text.replace("@COMMANDS@", " ".join(quoted(n) for n in listed))
    text = text.replace("@TOPOPTIONS@", " ".join(quoted(o) for o in top_options))
    return text.replace("@VERSION@", version)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True, help="the built qordex-cli")
    parser.add_argument("--version", required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args()
    try:
        text = script(args.program, args.version)
    except cli_help.HelpError as e:
        print(f"make_completion: {e}", file=sys.stderr)
        return 1
    cli_help.write_whole(args.output, text, 0o644)
    return 0


if __name__ == "__main__":
    sys.exit(main())
