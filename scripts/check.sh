#!/usr/bin/env bash
# The checks that need no build: shellcheck on every shell script, the C and C++ sources as clang-format
# writes them (.clang-format), the library's includes as its layers allow (scripts/layers.py), every text
# file as .editorconfig says (LF, a final newline, no trailing blanks, no tabs outside Makefiles), mypy
# --strict on the Python package, and the TypeScript compiler over the Node package's JavaScript (checkJs,
# against its own types).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/toolchain.sh
fail=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bad() { echo "check: $*" >&2; fail=1; }

echo "== shellcheck"
mapfile -t scripts < <({ git ls-files '*.sh'; echo scripts/ci; echo .ci/run; } | sort -u)
shellcheck -x -S warning "${scripts[@]}" || bad "shellcheck found the above"

echo "== no negated command as a statement of its own"
# Under set -e a pipeline begun with ! never stops the script, whatever it returns: a precondition written
# `! cmd` checks nothing. Conditions (if, while, until) and `! cmd || fail` are what such checks need.
if grep -nE '(^|;|&&|\{|\(|\bthen|\bdo|\belse)[[:blank:]]*! [^=]' "${scripts[@]}" |
    grep -vE '^[^:]+:[0-9]+:[[:blank:]]*(if|elif|while|until)\b|\b(if|elif|while|until) [^;]*! |! [^;&|]*(\|\||; *then|; *do)'; then
    bad "a negated command above checks nothing under set -e: write it as if ...; then fail; fi"
fi
if tests/absent.sh cmd:sh 2>/dev/null; then bad "tests/absent.sh does not fail for a command that is here"; fi

echo "== formatting"
mapfile -t sources < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h')
clang-format-"$AE_CLANG_VERSION" --dry-run -Werror "${sources[@]}" || bad "run clang-format-$AE_CLANG_VERSION -i on the files above"
while IFS= read -r f; do
    [ -f "$f" ] && [ -s "$f" ] || continue
    grep -Il . "$f" >/dev/null || continue  # binary
    if grep -n $'\r$' "$f" >/dev/null; then bad "$f: CRLF line ends"; fi
    if grep -n '[[:blank:]]$' "$f" >/dev/null; then bad "$f: trailing blanks"; fi
    case $f in *Makefile* | *.mak) ;; *) if grep -n $'\t' "$f" >/dev/null; then bad "$f: tabs"; fi ;; esac
    [ "$(tail -c1 "$f" | od -An -c | tr -d ' ')" = '\n' ] || bad "$f: no final newline"
done < <(git ls-files)

echo "== the library's layers: includes point down, no circle"
/usr/bin/python3 scripts/layers.py || bad "an include above crosses the layers (CONTRIBUTING.md)"

echo "== the Node addon's copy of the header's constants is current"
/usr/bin/python3 scripts/header_constants.py --node include/audioextract.h "$work/header_constants.h"
cmp -s "$work/header_constants.h" node/src/header_constants.h ||
    bad "node/src/header_constants.h is stale: python3 scripts/header_constants.py --node include/audioextract.h node/src/header_constants.h"

echo "== the C# wrapper's copy of the header's constants is current"
/usr/bin/python3 scripts/header_constants.py --csharp include/audioextract.h "$work/Header.cs"
cmp -s "$work/Header.cs" examples/csharp/Header.cs ||
    bad "examples/csharp/Header.cs is stale: python3 scripts/header_constants.py --csharp include/audioextract.h examples/csharp/Header.cs"

echo "== mypy --strict (the Python package, its generated constants included)"
cp -r python/audioextract "$work/"
/usr/bin/python3 scripts/header_constants.py --python include/audioextract.h "$work/audioextract/_header.py"
(cd "$work" && mypy --strict --no-incremental audioextract) || bad "mypy"

echo "== tsc --checkJs (the Node package)"
if [ ! -d node/node_modules/typescript ] || [ node/package.json -nt node/node_modules/.ae-installed ]; then
    (cd node && npm install --no-save --ignore-scripts >/dev/null && touch node_modules/.ae-installed)
fi
(cd node && node node_modules/typescript/bin/tsc --noEmit --allowJs --checkJs --target es2022 --module commonjs \
    --types node --typeRoots node_modules/@types index.js lib/*.js install.js) || bad "tsc"

[ "$fail" = 0 ] || exit 1
echo "check: ok"
