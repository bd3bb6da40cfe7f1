#!/usr/bin/env bash
# Compares two builds with tarn_bench: runs them alternately (A B A B ...),
# one tarn_bench run each time, and prints per row the median and range of
# each build, the median of the per-pair ratios B/A with their range, and
# whether B is better or worse in every pair (a change that is not is noise
# on this machine).
#
#   perf/compare.sh [-n PAIRS] [-c CPUS] [-k] A B [tarn_bench options...]
#
# A and B: each a build folder (its bin/tarn_bench runs, with that build's
# client library and LServer) or an LServer program, with options of its
# own if quoted together ("build/bin/lserver --threads 1"), run under the
# tarn_bench of $TARN_BENCH, default build-rel/bin/tarn_bench, so that only
# the LServer differs. -n: pairs (default 5). -c: run everything on these
# CPUs (taskset -c), away from whatever else the machine runs. -k: with the
# anchors (mosquitto, ZeroMQ, the relay, raw TCP), which are left out by
# default. Options after A and B go to tarn_bench, e.g. --only fanout
# --only many.
set -euo pipefail

pairs=5 cpus="" anchors=0
usage() { sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit "${1:-2}"; }
while getopts "n:c:kh" o; do
    case "$o" in
        n) pairs="$OPTARG" ;;
        c) cpus="$OPTARG" ;;
        k) anchors=1 ;;
        h) usage 0 ;;
        *) usage ;;
    esac
done
shift $((OPTIND - 1))
[ $# -ge 2 ] || usage
a="$1" b="$2"
shift 2
case "$pairs" in '' | *[!0-9]*) echo "compare.sh: -n wants a number" >&2; exit 2 ;; esac

# The command line that runs one side once.
side() {
    local x="${1%% *}" opts="" o
    [ "$x" = "$1" ] || for o in ${1#* }; do opts+=" --lserver-arg=$o"; done
    if [ -d "$x" ]; then
        [ -z "$opts" ] || { echo "compare.sh: options go with an LServer program, not a build folder" >&2; exit 2; }
        [ -x "$x/bin/tarn_bench" ] || { echo "compare.sh: no $x/bin/tarn_bench" >&2; exit 2; }
        echo "$x/bin/tarn_bench"
    elif [ -x "$x" ]; then
        local bench="${TARN_BENCH:-build-rel/bin/tarn_bench}"
        [ -x "$bench" ] || { echo "compare.sh: no tarn_bench at $bench (set TARN_BENCH)" >&2; exit 2; }
        echo "$bench --lserver $x$opts"
    else
        echo "compare.sh: $x is neither a build folder nor a program" >&2
        exit 2
    fi
}
cmdA=$(side "$a")
cmdB=$(side "$b")
extra=(--runs 1 --idle-clients 0)
[ "$anchors" = 1 ] || extra+=(--no-anchors)
pin=()
[ -z "$cpus" ] || pin=(taskset -c "$cpus")

out=$(mktemp -d /tmp/tarn_compare.XXXXXX)
trap 'rm -rf "$out"' EXIT
echo "A: $cmdA" >&2
echo "B: $cmdB" >&2
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for i in $(seq 1 "$pairs"); do
    for s in A B; do
        cmd=$cmdA
        [ "$s" = B ] && cmd=$cmdB
        echo "pair $i of $pairs: $s" >&2
        # shellcheck disable=SC2086
        if ! "${pin[@]}" $cmd "${extra[@]}" --tsv "$out/$s.$i.tsv" "$@" > "$out/$s.$i.md" 2> "$out/$s.$i.err"; then
            echo "compare.sh: run $s $i failed:" >&2
            tail -5 "$out/$s.$i.err" >&2
            exit 1
        fi
    done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

python3 - "$out" "$pairs" <<'EOF'
import glob, os, statistics, sys

out, pairs = sys.argv[1], int(sys.argv[2])
vals = {}   # key -> side -> pair -> [values]
better = {}
for side in "AB":
    for i in range(1, pairs + 1):
        path = os.path.join(out, "%s.%d.tsv" % (side, i))
        for line in open(path):
            run, key, value, sign = line.rstrip("\n").split("\t")
            better[key] = sign
            vals.setdefault(key, {}).setdefault(side, {}).setdefault(i, []).append(float(value))

def num(x):
    if x >= 1e6: return "%.2f M" % (x / 1e6)
    if x >= 1e4: return "%.0f k" % (x / 1e3)
    if x >= 100: return "%.0f" % x
    if x >= 10: return "%.1f" % x
    return "%.3g" % x

print("| row | A: median (min–max) | B: median (min–max) | B/A: median of the pairs (min–max) | verdict |")
print("|---|---|---|---|---|")
for key in sorted(vals):
    sides = vals[key]
    if "A" not in sides or "B" not in sides:
        continue
    A = [statistics.median(v) for v in sides["A"].values()]
    B = [statistics.median(v) for v in sides["B"].values()]
    ratios = [statistics.median(sides["B"][i]) / statistics.median(sides["A"][i])
              for i in sides["A"] if i in sides["B"] and statistics.median(sides["A"][i]) > 0]
    if not ratios:
        continue
    more = better[key] == "+"
    gains = [r > 1 if more else r < 1 for r in ratios]
    verdict = "noise"
    if all(r == 1 for r in ratios):
        verdict = "same"
    elif all(gains) and len(ratios) >= 3:
        verdict = "**B better** in every pair"
    elif not any(gains) and len(ratios) >= 3 and all(r != 1 for r in ratios):
        verdict = "**B worse** in every pair"
    print("| %s (%s) | %s (%s–%s) | %s (%s–%s) | %.3f× (%.3f–%.3f) | %s |" % (
        key, "more is better" if more else "less is better",
        num(statistics.median(A)), num(min(A)), num(max(A)),
        num(statistics.median(B)), num(min(B)), num(max(B)),
        statistics.median(ratios), min(ratios), max(ratios), verdict))
EOF
