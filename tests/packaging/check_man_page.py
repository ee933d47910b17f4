#!/usr/bin/env python3
"""check_man_page.py PROGRAM MANPAGE: the man page names exactly the commands
and long options that "PROGRAM --help" prints, and groff reads it without a
warning (the check lintian makes).

Commands are the words that start the help's two-space-indented lines (after
the program's name, "[serve]" read as "serve"); in the man page, the first
word of each entry (.TP, .TQ) in its COMMANDS section. Long options are
every --word in either, except in the man page's literal examples
(.nf ... .fi), which show other programs' options too."""
import re
import shutil
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])--[a-z][a-z0-9-]*")


def help_words(program):
    out = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30, check=True).stdout
    name = program.rsplit("/", 1)[-1]
    commands = set()
    for line in out.splitlines():
        if line.startswith("  " + name + " "):
            line = "  " + line[len(name) + 3:]
        m = re.match(r"  \[?([a-z][a-z0-9-]*)\]?", line)
        if m:
            commands.add(m.group(1))
    return commands, set(OPTION.findall(out))


def plain(roff):
    """The text of a roff line without font escapes, hyphens unescaped."""
    roff = re.sub(r"\\f(\(..|\[[^]]*\]|.)", "", roff)
    roff = roff.replace("\\-", "-").replace("\\e", "\\").replace("\\c", "").replace("\\ ", " ")
    return re.sub(r"^\.[A-Z]{1,2}\s*", "", roff).replace('"', "")


def man_words(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read(1 << 20).splitlines()
    commands, options = set(), set()
    section, literal, entry = "", False, False
    for line in lines:
        if line.startswith(".\\\""):
            continue
        if line.startswith(".SH"):
            section = plain(line).strip()
            continue
        if line.startswith(".nf"):
            literal = True
        elif line.startswith(".fi"):
            literal = False
        if literal:
            continue
        text = plain(line)
        options.update(OPTION.findall(text))
        if line.startswith((".TP", ".TQ")):
            entry = True
        elif entry and section == "COMMANDS":
            word = text.split()
            if word:
                commands.add(word[0])
            entry = False
        else:
            entry = False
    return commands, options


def groff_warnings(path):
    if shutil.which("man") is None:
        return ""
    env = {"LC_ALL": "C.UTF-8", "MANROFFSEQ": "", "MANWIDTH": "80", "PATH": "/usr/bin:/bin"}
    run = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", path],
                         capture_output=True, text=True, env=env, timeout=60)
    return run.stderr.strip()


def main():
    if len(sys.argv) != 3:
        print("usage: check_man_page.py PROGRAM MANPAGE", file=sys.stderr)
        return 2
    program, page = sys.argv[1:]
    help_commands, help_options = help_words(program)
    man_commands, man_options = man_words(page)
    failures = []
    for what, in_help, in_man in (("command", help_commands, man_commands), ("option", help_options, man_options)):
        for word in sorted(in_help - in_man):
            failures.append(f"the {what} {word} is in --help but not in {page}")
        for word in sorted(in_man - in_help):
            failures.append(f"the {what} {word} is in {page} but not in --help")
    if not help_commands or not help_options:
        failures.append(f"found no commands or no options in {program} --help: has its layout changed?")
    warnings = groff_warnings(page)
    if warnings:
        failures.append(f"groff warns about {page}:\n{warnings}")
    for f in failures:
        print(f)
    print(f"{program}: {len(help_commands)} commands, {len(help_options)} options compared")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
