#!/usr/bin/env python3
"""Checks a tool's man page, as help2man made it from the tool's --help at build time.

  man_page_test.py --tool build/native/movra-host --page build/native/man/movra-host.1.gz

It fails when groff, rendering the page with the man macros, warns about anything, and when an
option that --help lists is not in the page as an entry of its own, tag and whole description:
help2man splits an option's description wherever a line is indented otherwise than the lines
before it, and the rest of it then stands as entries of its own.  Its SEE ALSO section must name
every other tool whose page lies beside it, and the troubleshooting guide.
"""

import argparse
import gzip
import os
import re
import subprocess
import sys

TIMEOUT = 60

# An option entry of --help: indented, then the option (help2man takes the same lines).
HELP_OPTION = re.compile(r"^( {1,10})(-\S.*?)(?:  +(\S.*))?$")
OPTION_NAME = re.compile(r"(?<![\w-])--?[A-Za-z0-9][\w-]*")

# groff escapes help2man writes, and what they stand for in the text.
ESCAPES = [
    (re.compile(r"\\f(?:\(..|\[[^]]*\]|.)"), ""),  # font changes
    (re.compile(r"\\[,/&:%]"), ""),                 # spacing and break hints
    (re.compile(r"\\\(co"), "(C)"),
    (re.compile(r"\\\(aq"), "'"),
    (re.compile(r"\\\(dq"), '"'),
    (re.compile(r"\\-"), "-"),
    (re.compile(r"\\e"), "\\\\"),
    (re.compile(r"\\ "), " "),
]


def words(text):
    return text.split()


def unescape(line):
    for pattern, replacement in ESCAPES:
        line = pattern.sub(replacement, line)
    return line


def help_options(help_text):
    """Each option entry of --help: its tag and the words of its description, which runs on
    over the lines indented deeper than the option, up to a blank line."""
    entries = []
    lines = help_text.splitlines()
    for at, line in enumerate(lines):
        match = HELP_OPTION.match(line)
        if not match:
            continue
        indent = len(match.group(1))
        description = [match.group(3) or ""]
        for following in lines[at + 1:]:
            depth = len(following) - len(following.lstrip(" "))
            if not following.strip() or depth <= indent:
                break
            description.append(following)
        entries.append((match.group(2), words(" ".join(description))))
    return entries


def page_entries(page):
    """Each tagged paragraph of the page (.TP, or .HP for a lone option): its tag and the words
    of its body, up to the next request."""
    entries = []
    lines = page.splitlines()
    for at, line in enumerate(lines):
        if line not in (".TP", ".HP") or at + 1 >= len(lines):
            continue
        tag = unescape(lines[at + 1])
        body = []
        if line == ".TP":
            for following in lines[at + 2:]:
                if following.startswith((".", "'")):
                    break
                body.append(unescape(following))
        entries.append((tag, words(" ".join(body))))
    return entries


def groff_warnings(page):
    done = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=page,
                          capture_output=True, text=True, timeout=TIMEOUT)
    problems = ["groff: " + line for line in done.stderr.splitlines()]
    if done.returncode != 0:
        problems.append("groff exited with %d" % done.returncode)
    return problems


def missing_options(help_text, page):
    problems = []
    entries = page_entries(page)
    options = help_options(help_text)
    if not options:
        problems.append("--help lists no options")
    for tag, description in options:
        names = OPTION_NAME.findall(tag)
        found = [body for page_tag, body in entries if OPTION_NAME.findall(page_tag) == names]
        if not found:
            problems.append("the page has no entry for %s" % tag)
        elif description not in found:
            problems.append("the page's entry for %s is not its --help description:\n"
                            "    --help: %s\n    page:   %s"
                            % (tag, " ".join(description), " ".join(found[0])))
    return problems


def see_also_problems(page_path, page):
    """The SEE ALSO section: each other page in the page's folder as NAME(1), and the
    troubleshooting guide."""
    sections = re.split(r'^\.SH +"?([^"\n]*)"?$', page, flags=re.M)
    found = [body for name, body in zip(sections[1::2], sections[2::2]) if name == "SEE ALSO"]
    if not found:
        return ["the page has no SEE ALSO section"]
    text = " ".join(unescape(line) for line in found[0].splitlines())
    text = re.sub(r"^\.[A-Z]+ ", "", text)
    text = re.sub(r"(?:^| )\.[A-Z]+ +", " ", text)
    folder = os.path.dirname(os.path.abspath(page_path))
    own = os.path.basename(page_path).split(".")[0]
    others = sorted(name.split(".")[0] for name in os.listdir(folder)
                    if name.endswith((".1", ".1.gz")) and name.split(".")[0] != own)
    problems = ["SEE ALSO does not name %s(1): %r" % (other, text) for other in others
                if not re.search(re.escape(other) + r" ?\(1\)", text)]
    if "troubleshooting.md" not in text:
        problems.append("SEE ALSO does not name the troubleshooting guide: %r" % text)
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", required=True, help="the program whose --help made the page")
    parser.add_argument("--page", required=True, help="its man page (.1 or .1.gz)")
    options = parser.parse_args()

    opener = gzip.open if options.page.endswith(".gz") else open
    with opener(options.page, "rt", encoding="utf-8") as file:
        page = file.read()
    help_text = subprocess.run([options.tool, "--help"], capture_output=True, text=True,
                               timeout=TIMEOUT, check=True).stdout

    option_problems = groff_warnings(page) + missing_options(help_text, page)
    problems = option_problems + see_also_problems(options.page, page)
    for problem in problems:
        print("FAIL " + problem)
    if option_problems:
        print("Change the tool's --help so that help2man renders it: one entry per option, its "
              "description's lines indented alike, lists of their own under a heading of their "
              "own.")
    if problems:
        return 1
    print("ok: %s renders without warnings and holds all %d options of --help"
          % (options.page, len(help_options(help_text))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
