#!/usr/bin/env bash
# forwarder_cost.sh - instructions per host-service call, through a forwarder and
# directly through a function pointer, counted by valgrind's callgrind.
#
#   bench/forwarder_cost.sh [BUILD_DIR] [--tsv]
#
# BUILD_DIR is a native build tree holding bench/gauge-forwarder-cost (default
# build/native). Each way of calling runs twice, with a small and a large count,
# with only its own loop counted (--toggle-collect); the difference of the two
# totals divided by the difference of the counts is the cost of one loop pass,
# free of start-up and of entering the loop. All loops are the same code bar the
# callee, so "extra" (this way minus its direct peer) is what the forwarder adds.
# --tsv prints way, label, instructions per call, extra (or "-") for bench/run-all.
set -euo pipefail

build=build/native
tsv=no
for arg in "$@"; do
  case "$arg" in
    --tsv) tsv=yes ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) build=$arg ;;
  esac
done

program=$build/bench/gauge-forwarder-cost
if [ ! -x "$program" ]; then
  echo "forwarder_cost.sh: $program not found; build it with: cmake --build $build --target gauge-forwarder-cost" >&2
  exit 1
fi
if ! command -v valgrind >/dev/null; then
  echo "forwarder_cost.sh: valgrind not found (Debian package valgrind)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

small=1000
large=201000

# Instructions callgrind counted inside one function for one run.
counted() {
  local way=$1 function=$2 calls=$3
  if ! valgrind --tool=callgrind --callgrind-out-file="$work/out" --toggle-collect="$function" \
      "$program" "$way" "$calls" >/dev/null 2>"$work/log"; then
    echo "forwarder_cost.sh: $program $way $calls failed:" >&2
    cat "$work/log" >&2
    exit 1
  fi
  awk '$1 == "totals:" || $1 == "summary:" { print $2; exit }' "$work/out"
}

declare -A per_call
rows=()
while IFS=$'\t' read -r way function peer label; do
  a=$(counted "$way" "$function" "$small")
  b=$(counted "$way" "$function" "$large")
  per_call[$way]=$(awk -v a="$a" -v b="$b" -v n=$((large - small)) 'BEGIN { printf "%.2f", (b - a) / n }')
  rows+=("$way"$'\t'"$peer"$'\t'"$label")
done < <("$program" --list)

[ $tsv = no ] && printf '%-42s %22s %18s\n' "way" "instructions per call" "extra vs direct"
for row in "${rows[@]}"; do
  IFS=$'\t' read -r way peer label <<<"$row"
  extra=-
  [ "$peer" != - ] && extra=$(awk -v x="${per_call[$way]}" -v y="${per_call[$peer]}" 'BEGIN { printf "%+.2f", x - y }')
  if [ $tsv = yes ]; then
    printf '%s\t%s\t%s\t%s\n' "$way" "$label" "${per_call[$way]}" "$extra"
  else
    printf '%-42s %22s %18s\n' "$label" "${per_call[$way]}" "$extra"
  fi
done
[ $tsv = no ] && echo "(a call here includes the caller's loop step and the service's two instructions; both sides alike)"
exit 0
