#!/usr/bin/env bash
# The test that keeps the benchmark from rotting: scripts/bench --smoke must build, run every
# case against its own servers, and write a table with a row per client and a PNG chart.
#   bench/smoke_test.sh WORK_DIR
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${1:?usage: smoke_test.sh WORK_DIR}
# Like the tests of the real servers: skipped where they cannot be started, unless required.
if ((EUID != 0)) && [[ ${QVMAIL_REQUIRE_PEERS:-} != 1 ]]; then
  echo "smoke test: skipped (the servers need root; QVMAIL_REQUIRE_PEERS=1 makes this a failure)" >&2
  exit 77
fi
rm -rf "$dir/results"
mkdir -p "$dir/results"
"$root/scripts/bench" --smoke --out "$dir/results" --build-dir "$dir/build"

md=$dir/results/results.md
png=$dir/results/results.png
fail() {
  echo "smoke test: $*" >&2
  exit 1
}
[[ -s $md ]] || fail "no $md"
[[ $(head -c 8 "$png" | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]] || fail "$png is no PNG"
grep -q '^- Cores: [0-9]' "$md" || fail "the table names no core count"
grep -q '^- Date: ' "$md" || fail "the table has no date"
! grep -q 'failed:' "$md" || fail "a case failed: $(grep 'failed:' "$md" | head -n 1)"
for client in 'qvmail, FastReply True' 'qvmail, FastReply False' 'Python poplib/smtplib' 'libcurl' \
  'POCO Net' 'floor (raw socket)' 'floor, 500-character writes' 'floor, large writes' \
  'qvmail command' 'curl command line' 'Python one-liner'; do
  grep -qF "| $client" "$md" || grep -qF "| **$client" "$md" || fail "no row for $client"
done
for work in '(a)' '(b)' '(c)' '(d)' '(e)' '(f)' '(g)' "(g')" '(h) RemoveDotStuffing' \
  '(h) AddDotStuffing' '(h) ParseMessage' '(h) ComposeMessage' '(j) fetch' '(k) fetch' \
  '(l) fetch' '(m) fetch' '(n) command line' '(o) command line' '(p)' '(q)' '(r)' '(v)' '(w)'; do
  grep -qF "| $work" "$md" || fail "no rows for $work"
done
echo "smoke test: $md and $png written"
