#!/usr/bin/env bash
# Instructions per call of AsciiFormat, UnicodeFormat and the C library's
# vsnprintf on PrintBench's two message sets, counted by callgrind, which
# hold still on a shared machine where times do not: each formatter's
# inclusive count over its calls from the benchmark loop.
# Usage: print-instructions.sh [path/to/PrintBench]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bench=${1:-$top/build/host/bin/PrintBench}
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for run in AsciiFormat/0 AsciiFormat/1 UnicodeFormat/0 UnicodeFormat/1 Vsnprintf/0 Vsnprintf/1; do
  out="$work/${run/\//-}"
  valgrind --tool=callgrind --callgrind-out-file="$out.out" "$bench" --benchmark_filter="BM_$run\$" \
    --benchmark_repetitions=1 --benchmark_min_time=0.02 >"$out.log" 2>&1 || { cat "$out.log" >&2; exit 1; }
  callgrind_annotate --tree=caller --inclusive=yes "$out.out" >"$out.txt"
done
python3 - "$work" <<'PY'
import re, sys
work = sys.argv[1]
# The function each benchmark calls per message, as callgrind names it.
callee = {"AsciiFormat": "AsciiFormat(char", "UnicodeFormat": "UnicodeFormat(char16_t", "Vsnprintf": "Libc(char"}
counts = {}
for run in ("AsciiFormat/0", "AsciiFormat/1", "UnicodeFormat/0", "UnicodeFormat/1", "Vsnprintf/0", "Vsnprintf/1"):
    name, arg = run.split("/")
    lines = open(f"{work}/{name}-{arg}.txt").read().splitlines()
    for index, text in enumerate(lines):
        if "* " in text and callee[name] in text:
            caller = index - 1
            while caller >= 0 and "<" in lines[caller] and "BM_" not in lines[caller]:
                caller -= 1
            found = re.match(r"\s*([\d,]+).*\(([\d,]+)x\)", lines[caller])
            counts[run] = int(found.group(1).replace(",", "")) / int(found.group(2).replace(",", ""))
            break
for arg, set_name in (("0", "number-heavy"), ("1", "text-heavy")):
    peer = counts[f"Vsnprintf/{arg}"]
    for name in ("AsciiFormat", "UnicodeFormat"):
        ours = counts[f"{name}/{arg}"]
        print(f"{name:13s} {set_name:12s} {ours:6.0f} instructions per call, vsnprintf {peer:6.0f}: ours/peer {peer / ours:.2f}")
PY
