#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# scripts/fuzz.sh refuses bad usage with one line naming the cause and exit
# status 2, before it installs or builds anything.
set -uo pipefail
cd "$(dirname "$0")/.."
failed=0
while IFS='|' read -r args expected; do
  read -ra argv <<<"$args"
  err=$(scripts/fuzz.sh "${argv[@]}" 2>&1 >/dev/null)
  status=$?
  if [ $status -ne 2 ] || [ "$(wc -l <<<"$err")" -ne 1 ] || [[ $err != *"$expected"* ]]; then
    echo "fuzz.sh $args: exit $status, '$err'; expected exit 2 and one line with '$expected'"
    failed=1
  fi
done <<'TABLE'
formatter abc 2|SECONDS is a whole number from 1, not 'abc'
formatter 60 0|JOBS is a whole number from 1, not '0'
formatter 60 -3|JOBS is a whole number from 1, not '-3'
formatter 99999999999999999999 2|SECONDS is a whole number from 1, not '99999999999999999999'
no-such-target|no fuzz target 'no-such-target'
--engine honggfuzz formatter|the engines are libfuzzer and afl
--merge formatter fuzz/formatter/corpus --into|--into needs a folder
--merge formatter --into /tmp|--merge needs at least one campaign folder
--merge formatter /nonexistent/campaign --into /nonexistent/out|no campaign folder /nonexistent/campaign
--merge formatter fuzz/formatter/corpus --into README.md|--into README.md: it is not a folder
TABLE
exit $failed
