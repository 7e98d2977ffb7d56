#!/bin/sh
# run.sh <fuzzer> <seed dir> <work dir> <seconds>: runs one fuzz target for a bounded time from
# its seeds, keeping what it finds in the work dir (never in the seeds). Any crash, leak,
# broken property or single input slower than 10 s fails the run.
set -eu
fuzzer=$1 seeds=$2 work=$3 seconds=$4
mkdir -p "$work/corpus" "$work/findings"
cd "$work"
# libFuzzer's own failure code is 77, which CTest would take for "skipped".
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -error_exitcode=1 -timeout_exitcode=1 -artifact_prefix=findings/ corpus "$seeds"
