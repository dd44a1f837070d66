#!/usr/bin/env bash
# Runs every benchmark of the build and prints its figures.  A benchmark that
# fails, or that its own watchdog stops, is named and the next one runs; the
# list of those that failed comes last, and the status is 1 then.
set -uo pipefail
build=${1:-build}
# A backstop above every benchmark's own watchdog (at most 1200 s): whatever
# still runs then is stopped with the benchmark's whole process group.
limit=${BENCH_LIMIT:-1500}
shopt -s nullglob
found=0
failed=()
current=
trap 'if [ -n "$current" ]; then kill -TERM -- "-$current" 2>/dev/null; fi; exit 130' INT TERM
for b in "$build"/bin/bench_*; do
    [ -x "$b" ] || continue
    found=1
    name=$(basename "$b")
    echo "== $name"
    # timeout puts the benchmark in a process group of its own, led by
    # timeout itself: the peers a benchmark leaves behind go with it.
    timeout -k 10 "$limit" "$b" &
    current=$!
    wait "$current"
    rc=$?
    kill -TERM -- "-$current" 2>/dev/null || true
    current=
    if [ "$rc" -ne 0 ]; then
        if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
            echo "== $name FAILED: stopped after $limit s"
        else
            echo "== $name FAILED (exit status $rc)"
        fi
        failed+=("$name")
    fi
done
[ "$found" = 1 ] || echo "bench: no benchmarks built yet"
if [ ${#failed[@]} -gt 0 ]; then
    echo "bench: failed: ${failed[*]}"
    exit 1
fi
