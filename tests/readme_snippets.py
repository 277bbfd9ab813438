#!/usr/bin/env python3
"""Writes the C++ blocks of README.md as one source file for readme_example_test.

    readme_snippets.py README.md OUTPUT.cpp

A block is either a complete program (it has "int main(") or a fragment whose
first line other than #include says what it is given:

    // Fragment, given: quorix::TQuorix& q, size_t count

A block of #include lines alone needs no mark. Each block goes into a
namespace of its own, its #include lines to the top of the file; a program's
main becomes Main (so it returns what it says: 0 at its end), which the test runs; a fragment becomes the body of a
function taking what it is given, which only has to compile. Any other block
is an error naming its line, so a snippet cannot drift out of the build.
"""
import re
import sys

FRAGMENT = re.compile(r"^\s*// Fragment, given:\s*(.*)$")


def blocks(lines):
    inside = False
    for number, line in enumerate(lines, 1):
        stripped = line.strip()
        if not inside and stripped == "```cpp":
            inside, start, body = True, number + 1, []
            indent = len(line) - len(line.lstrip())
        elif inside and stripped == "```":
            inside = False
            yield start, body
        elif inside:
            body.append(line[indent:] if line[:indent].strip() == "" else line)


def parameters(given):
    """The parameters of a fragment's mark, split at the commas outside <>."""
    result, depth, current = [], 0, ""
    for c in given:
        depth += {"<": 1, ">": -1}.get(c, 0)
        if c == "," and depth == 0:
            result.append(current.strip())
            current = ""
        else:
            current += c
    result.append(current.strip())
    return [p for p in result if p]


def main():
    readme, output = sys.argv[1], sys.argv[2]
    with open(readme, encoding="utf-8") as f:
        lines = f.read().split("\n")
    includes, parts, programs = [], [], []
    for start, body in blocks(lines):
        # An #include moves to the top; its line stays, empty, so that the
        # compiler's lines are the README's.
        code = ["" if l.lstrip().startswith("#include") else l for l in body]
        includes += [l.strip() for l in body if l.lstrip().startswith("#include")]
        namespace = f"readme_line_{start}"
        first = next((l for l in code if l.strip()), None)
        where = f'#line {start} "{readme}"'
        if first is None:
            continue  # includes alone
        if any("int main(" in l for l in code):
            text = "\n".join(code).replace("int main(", "int Main(")
            parts.append(f"namespace {namespace} {{\n{where}\n{text}\n}}  // namespace {namespace}\n")
            programs.append((start, namespace))
            continue
        mark = FRAGMENT.match(first)
        if not mark:
            sys.exit(f"{readme}:{start}: a C++ block is neither a program (int main) nor marked"
                     " \"// Fragment, given: ...\"")
        given = ", ".join("[[maybe_unused]] " + p for p in parameters(mark.group(1)))
        text = "\n".join(code)
        parts.append(f"namespace {namespace} {{\n{where}\nvoid Fragment({given}) {{\n{where}\n{text}\n}}\n"
                     f"}}  // namespace {namespace}\n")
    out = ["// Written by tests/readme_snippets.py from README.md: edit the README, not this file.",
           "#include <array>", "#include <cmath>", "#include <cstddef>", "#include <cstdint>",
           "#include <cstdio>", "#include <span>", "#include <vector>"]
    out += sorted(set(includes), key=includes.index)
    out += ["", "#include \"readme_snippets.h\"", ""] + parts
    out.append("const std::vector<TReadmeProgram>& ReadmePrograms() {")
    out.append("  static const std::vector<TReadmeProgram> Programs = {")
    out += [f"      {{{start}, &{namespace}::Main}}," for start, namespace in programs]
    out += ["  };", "  return Programs;", "}", ""]
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
