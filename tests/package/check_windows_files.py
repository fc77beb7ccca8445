#!/usr/bin/env python3
"""Checks the machine type and the version resource of each Windows program named.

  check_windows_files.py --version 1.0.0 --machine x86|x64 [--wrestool wrestool] FILE...

The machine type comes from the file's PE headers: the COFF header's machine (i386 or AMD64)
and the optional header's kind (PE32 or PE32+) must both be those of the width asked for.
wrestool (icoutils) takes the raw version resource out of the file; this script reads its
VS_VERSIONINFO tree and checks what Explorer shows under Properties, Details: the fixed file
and product versions, the file type (a DLL or an application, from the file's name), and the
strings FileVersion, ProductVersion, ProductName, FileDescription, LegalCopyright and
OriginalFilename.  Every problem is printed; the exit status is 1 when there was one.
"""

import argparse
import os
import struct
import subprocess
import sys

FIXED_SIGNATURE = 0xFEEF04BD
VFT_APP = 1
VFT_DLL = 2
PRODUCT_NAME = "Movra stage driver"
COPYRIGHT_HOLDER = "The Movra driver authors"
# Per width: the COFF machine, the optional header's magic number, and its name.
MACHINES = {"x86": (0x014C, 0x10B, "PE32"), "x64": (0x8664, 0x20B, "PE32+")}


def align4(offset):
    return (offset + 3) & ~3


def read_node(data, offset):
    """One node of the tree: (key, value bytes, is text, children, offset after the node)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, offset)
    if length < 6 or offset + length > len(data):
        raise ValueError("node at %d has length %d in %d bytes" % (offset, length, len(data)))
    end = offset + length
    key_end = offset + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
        if key_end >= end:
            raise ValueError("node at %d has an unterminated key" % offset)
    key = data[offset + 6:key_end].decode("utf-16-le")
    value_at = align4(key_end + 2)
    # A text value's length counts UTF-16 units, a binary one's bytes.
    value_size = value_length * 2 if kind == 1 else value_length
    value = data[value_at:value_at + value_size]
    children = []
    child = align4(value_at + value_size)
    while child < end:
        node = read_node(data, child)
        children.append(node)
        child = align4(node[4])
    return key, value, kind == 1, children, end


def text_of(value):
    return value.decode("utf-16-le").rstrip("\0")


def version_words(most, least):
    return (most >> 16, most & 0xFFFF, least >> 16, least & 0xFFFF)


def machine_problems(path, width):
    """What is wrong with the file's PE headers for a program of `width` (x86 or x64)."""
    want_machine, want_magic, want_kind = MACHINES[width]
    with open(path, "rb") as file:
        data = file.read(4096)
    if data[:2] != b"MZ" or len(data) < 64:
        return ["not a Windows program (no MZ header)"]
    at = struct.unpack_from("<I", data, 0x3C)[0]
    if data[at:at + 4] != b"PE\0\0" or len(data) < at + 26:
        return ["no PE header"]
    machine = struct.unpack_from("<H", data, at + 4)[0]
    magic = struct.unpack_from("<H", data, at + 24)[0]
    problems = []
    if machine != want_machine:
        problems.append("machine 0x%04X, expected 0x%04X (%s)" % (machine, want_machine, width))
    if magic != want_magic:
        problems.append("optional header 0x%03X, expected 0x%03X (%s)" % (magic, want_magic,
                                                                          want_kind))
    return problems


def check_file(path, version, wrestool, width):
    """Every problem of the file; prints what it found when there is none."""
    problems, described = version_problems(path, version, wrestool)
    problems = machine_problems(path, width) + problems
    if not problems:
        print("%s: %s %s, %s" % (os.path.basename(path), MACHINES[width][2], width, described))
    return problems


def version_problems(path, version, wrestool):
    """What is wrong with the file's version resource, and what the resource says."""
    done = subprocess.run([wrestool, "--extract", "--raw", "--type=version", path],
                          capture_output=True, timeout=60)
    data = done.stdout
    if done.returncode != 0 or not data:
        return ["no version resource (wrestool: %s)"
                % done.stderr.decode(errors="replace").strip()], ""
    try:
        key, fixed, _, children, _ = read_node(data, 0)
    except (ValueError, struct.error) as error:
        return ["unreadable version resource: %s" % error], ""
    if key != "VS_VERSION_INFO" or len(fixed) < 52:
        return ["the resource is %r with %d bytes of fixed information" % (key, len(fixed))], ""

    problems = []
    fields = struct.unpack_from("<13I", fixed)
    signature, _, file_ms, file_ls, product_ms, product_ls = fields[:6]
    file_type = fields[9]
    expected_words = tuple(int(part) for part in version.split(".")) + (0,)
    if signature != FIXED_SIGNATURE:
        problems.append("fixed information signature 0x%08X" % signature)
    for label, words in (("file", version_words(file_ms, file_ls)),
                         ("product", version_words(product_ms, product_ls))):
        if words != expected_words[:4]:
            problems.append("fixed %s version %s, expected %s" % (
                label, ".".join(map(str, words)), ".".join(map(str, expected_words[:4]))))
    expected_type = VFT_DLL if path.lower().endswith(".dll") else VFT_APP
    if file_type != expected_type:
        problems.append("file type %d, expected %d" % (file_type, expected_type))

    strings = {}
    for child_key, _, _, tables, _ in children:
        if child_key != "StringFileInfo":
            continue
        for _, _, _, entries, _ in tables:
            for name, value, is_text, _, _ in entries:
                strings[name] = text_of(value) if is_text else value
    expected = {
        "FileVersion": version,
        "ProductVersion": version,
        "ProductName": PRODUCT_NAME,
        "OriginalFilename": os.path.basename(path),
    }
    for name, wanted in expected.items():
        if strings.get(name) != wanted:
            problems.append("%s is %r, expected %r" % (name, strings.get(name), wanted))
    if not strings.get("FileDescription"):
        problems.append("no FileDescription")
    if COPYRIGHT_HOLDER not in strings.get("LegalCopyright", ""):
        problems.append("LegalCopyright is %r" % strings.get("LegalCopyright"))
    described = "version %s, %s, \"%s\", \"%s\"" % (
        strings.get("FileVersion"), "DLL" if file_type == VFT_DLL else "application",
        strings.get("FileDescription"), strings.get("LegalCopyright"))
    return problems, described


def main(arguments):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--version", required=True, help="the version every file must carry")
    parser.add_argument("--machine", required=True, choices=sorted(MACHINES),
                        help="the width every file must be built for")
    parser.add_argument("--wrestool", default="wrestool")
    parser.add_argument("files", nargs="+")
    options = parser.parse_args(arguments)
    failed = False
    for path in options.files:
        for problem in check_file(path, options.version, options.wrestool, options.machine):
            print("%s: %s" % (path, problem))
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
