"""The library header's constants (session states, start codes, limits, error texts) for the hosts that cannot
include it, made from it so that the header stays the one place they are written:
    python3 scripts/header_constants.py --python HEADER OUT   the Python package's _header.py (at build time)
    python3 scripts/header_constants.py --node HEADER OUT     node/src/header_constants.h, the lists the Node
                                                              addon hands to JavaScript (kept in the tree;
                                                              scripts/check.sh checks it is current)
    python3 scripts/header_constants.py --csharp HEADER OUT   examples/csharp/Header.cs, for the C# wrapper
                                                              (kept in the tree and checked the same way)"""
import re
import sys

mode, header, out = sys.argv[1], sys.argv[2], sys.argv[3]
text = re.sub(r"\\\n", " ", open(header, encoding="utf-8").read())  # join continued lines
numbers, texts, input_texts = [], [], []
for name, value in re.findall(r"^#define AE_([A-Z0-9_]+)[ \t]+(.+?)[ \t]*(?:/\*.*)?$", text, re.M):
    if name in ("API", "CALL") or name.startswith(("BUILDING", "VERSION_")):  # the version: audioextract_version()
        continue
    if name == "INPUT_TEXTS":
        input_texts = [v.strip().removeprefix("AE_") for v in value.split(",")]
    elif re.fullmatch(r'"[^"\\]*"', value):
        texts.append((name, value))
    elif re.fullmatch(r"\(?-?\d+\)?", value):
        numbers.append((name, value))
    else:
        sys.exit(f"header_constants: cannot read #define AE_{name} {value}")

if mode == "--python":
    lines = ['"""The library header\'s constants, made from it when the package is built. Do not edit."""', ""]
    lines += [f"{name} = {value}" for name, value in numbers + texts]
    lines.append("INPUT_TEXTS = (" + ", ".join(input_texts) + ",)")
elif mode == "--node":
    lines = ["// The library header's constants as the Node addon lists them, made from include/audioextract.h by",
             "// scripts/header_constants.py --node. Do not edit.",
             "#pragma once", "",
             "#define AE_HEADER_NUMBERS(X) \\"]
    lines += [f"  X({name}, AE_{name})" for name, _ in numbers]
    lines += ["", "#define AE_HEADER_TEXTS(X) \\"]
    lines += [f"  X({name.removeprefix('TEXT_')}, AE_{name})" for name, _ in texts]
    # Continued lines: every line of a list but its last ends in a backslash.
    for i in range(1, len(lines) - 1):
        if lines[i].startswith("  X(") and lines[i + 1].startswith("  X("):
            lines[i] += " \\"
elif mode == "--csharp":
    def pascal(name: str) -> str:
        return "".join(part.capitalize() for part in name.split("_"))
    lines = ["// The library header's constants for C#, made from include/audioextract.h by",
             "// scripts/header_constants.py --csharp. Do not edit.",
             "namespace Belmarun", "{", "    public static class Header", "    {"]
    lines += [f"        public const int {pascal(name)} = {value.strip('()')};" for name, value in numbers]
    lines += [f"        public const string {pascal(name)} = {value};" for name, value in texts]
    lines.append("        public static readonly string[] InputTexts = { " +
                 ", ".join(pascal(t) for t in input_texts) + " };")
    lines += ["    }", "}"]
else:
    sys.exit("header_constants: --python, --node or --csharp")
open(out, "w", encoding="utf-8").write("\n".join(lines) + "\n")
