#!/usr/bin/env python3
"""Static instruction counts of PTX files, side by side.

    ptx_instructions.py UNMETERED.ptx METERED.ptx [NAME]

prints, per kernel (.entry) and device function (.func) and in total, the
instruction statements of each file and their ratio. A statement is what a
semicolon ends inside a function body, directives (.reg, .param, .shared,
.pragma, ...) excepted; a call counts once, whatever its lines.
"""
import re
import sys

FUNCTION = re.compile(r"^\s*(?:\.visible\s+|\.weak\s+)?\.(entry|func)\s+(?:\([^)]*\)\s*)?([A-Za-z_$][\w$]*)", re.M)


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def instruction_counts(path):
    """{function name: instruction statements} of one PTX file."""
    text = strip_comments(open(path).read())
    counts = {}
    position = 0
    while True:
        match = None
        for candidate in FUNCTION.finditer(text, position):
            # A declaration (prototype) ends with ';' before any '{'.
            rest = text[candidate.end():]
            brace, semicolon = rest.find("{"), rest.find(";")
            if brace >= 0 and (semicolon < 0 or brace < semicolon):
                match = candidate
                break
        if match is None:
            return counts
        start = text.index("{", match.end())
        depth, end = 0, start
        for end in range(start, len(text)):
            if text[end] == "{":
                depth += 1
            elif text[end] == "}":
                depth -= 1
                if depth == 0:
                    break
        body = text[start + 1:end].replace("{", ";").replace("}", ";")
        statements = [s.strip() for s in body.split(";")]
        statements = [re.sub(r"^[\w$]+:\s*", "", s) for s in statements]  # labels
        counts[match.group(2)] = sum(1 for s in statements if s and not s.startswith("."))
        position = end


def main(argv):
    if len(argv) not in (3, 4):
        sys.exit(__doc__)
    plain, metered = instruction_counts(argv[1]), instruction_counts(argv[2])
    name = argv[3] if len(argv) == 4 else argv[2]
    print(f"{name}: PTX instructions, unmetered / metered")
    for function in sorted(set(plain) | set(metered)):
        a, b = plain.get(function, 0), metered.get(function, 0)
        ratio = f"{b / a:.2f}" if a else "-"
        print(f"  {function:48} {a:7} {b:7}  {ratio}")
    total_a, total_b = sum(plain.values()), sum(metered.values())
    print(f"  {'total':48} {total_a:7} {total_b:7}  {total_b / max(total_a, 1):.2f}")


if __name__ == "__main__":
    main(sys.argv)
