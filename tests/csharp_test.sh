#!/usr/bin/env bash
# The C# wrapper (examples/csharp) built with Mono's compiler and run against a built module, the library
# found through a dllmap as a Mono application finds it:
#   tests/csharp_test.sh MODULE MEDIA_DIR
set -euo pipefail
module=$1 media=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mcs -nologo -warnaserror -out:"$work/wrapper_test.exe" "$here"/../examples/csharp/{AudioExtract,Header,Reports,Session}.cs \
    "$here/csharp/WrapperTest.cs"
printf '<configuration>\n  <dllmap dll="belmarun-audioextract" target="%s"/>\n</configuration>\n' "$module" \
    > "$work/wrapper_test.exe.config"
mkdir "$work/out"
mkfifo "$work/in.fifo"
exec 3<>"$work/in.fifo"  # held open for writing, never written: a copy from it waits in its read
mono "$work/wrapper_test.exe" "$media" "$work/out" "$work/in.fifo"
