#!/usr/bin/env python3
"""The manual page qm-tav-r8(1), made from the program's own --help, so that
the two never differ: a section for each subcommand with its options.

    man-page.py PROGRAM [OUT]      (OUT, or standard output)
"""
import os
import re
import subprocess
import sys

PROGRAM = sys.argv[1]


# The journal's default path as the reader's own: under ~, not the builder's.
ENV = {"PATH": os.environ.get("PATH", ""), "HOME": "~", "LANG": "C.UTF-8"}


def help_text(*words):
    return subprocess.run([PROGRAM, *words, "--help"], capture_output=True, check=True, encoding="utf-8",
                          env=ENV).stdout


def parse(text):
    """(description, usage, [(kind, term, text)]) of a CLI11 help text."""
    lines = text.splitlines()
    description = lines[0]
    usage = next(line for line in lines if line.startswith("Usage: "))[len("Usage: "):]
    items, kind = [], None
    for line in lines:
        if re.match(r"^[A-Z][a-z]+:$", line):
            kind = line[:-1]
            continue
        if kind is None or not line.strip():
            continue
        match = re.match(r"^  (\S.*?)(?: {2,}(.*))?$", line)
        if match and not line.startswith(" " * 4):
            items.append([kind, match.group(1), match.group(2) or ""])
        elif items:
            items[-1][2] += " " + line.strip()
    return description, usage, items


def roff(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def section(words, out):
    """The subcommand's section, then one for each subcommand of its own."""
    description, usage, items = parse(help_text(*words))
    out.append('.SS "%s"' % roff(usage))
    out.append(roff(description))
    for kind, term, text in items:
        if term.startswith("-h,--help"):
            continue
        out.append(".TP")
        out.append(".B " + roff(term) if kind != "Subcommands" else ".B " + roff(" ".join(words + [term])))
        out.append(roff(text))
    for kind, term, _ in items:
        if kind == "Subcommands":
            section(words + [term], out)


def main():
    description, _, top = parse(help_text())
    version = subprocess.run([PROGRAM, "--version"], capture_output=True, encoding="utf-8").stdout.strip()
    out = ['.TH QM-TAV-R8 1 "" "%s" "User Commands"' % roff(version),
           ".SH NAME", "qm\\-tav\\-r8 \\- " + roff(description.split(":")[0].replace("The qm-tav-r8 ", "the ")),
           ".SH SYNOPSIS", ".B qm\\-tav\\-r8", ".I SUBCOMMAND", "[\\fIOPTIONS\\fR]",
           ".br", ".B qm\\-tav\\-r8", "\\-\\-version",
           ".SH DESCRIPTION", roff(description),
           "Each subcommand's options follow; \\fBqm\\-tav\\-r8\\fR \\fISUBCOMMAND\\fR \\fB\\-\\-help\\fR "
           "prints the same.",
           ".SH SUBCOMMANDS"]
    subcommands = [name for kind, name, _ in top if kind == "Subcommands"]
    for name in subcommands:
        section([name], out)
    out += [".SH EXIT STATUS",
            "0: success (a stop by Ctrl+C, SIGTERM, \\-\\-count or \\-\\-seconds included); "
            "1: a failure, said on standard error in one line; 2: bad usage, said the same way.",
            ".SH FILES",
            ".TP", ".I ~/.local/share/qm\\-tav\\-r8/journal.sqlite",
            "The journal (under \\fB$XDG_DATA_HOME\\fR where it is set)."]
    if "web" in subcommands:
        out += [".TP", ".I ~/.config/qm\\-tav\\-r8/web\\-users",
                "The web face's users and their password hashes (under \\fB$XDG_CONFIG_HOME\\fR where it is "
                "set), readable by its owner only."]
    out += [".SH SEE ALSO", ".BR controller\\-sim (1)", ""]
    text = "\n".join(out)
    if len(sys.argv) > 2:
        with open(sys.argv[2], "w", encoding="utf-8") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


main()
