#!/usr/bin/env bash
# Runs one test program under a time limit. A test that outlives it has every thread's stack
# printed, its own and its child processes', before it is killed, so a hang explains itself in
# the test's output. CTest runs every test through this (cmake/KavBuild.cmake); the limit sits
# below CTest's own timeout so that the stacks are printed before CTest kills anything.
# Usage: watchdog.sh SECONDS PROGRAM [ARGS...]
set -uo pipefail
limit=$1
shift

"$@" &
test_pid=$!
sleep "$limit" &
timer_pid=$!
finished=
wait -n -p finished "$test_pid" "$timer_pid"  # bash 5.1 or later
if [ "$finished" = "$test_pid" ]; then
    kill "$timer_pid" 2>/dev/null
    wait "$test_pid"
    status=$?
    # A test killed by a signal dies of the same signal here, so CTest still reports it as such.
    if [ "$status" -gt 128 ]; then
        trap - "$((status - 128))" 2>/dev/null
        kill -s "$((status - 128))" $$ 2>/dev/null
    fi
    exit "$status"
fi

# The test and its descendants, parents first.
pids=("$test_pid")
for ((i = 0; i < ${#pids[@]}; ++i)); do
    for child in $(cat /proc/"${pids[i]}"/task/*/children 2>/dev/null); do pids+=("$child"); done
done
echo "watchdog: ${*:1:1} still running after ${limit} s; stacks of processes ${pids[*]}:" >&2
# gdb runs in this very process (exec), so it is an ancestor of every process it attaches to:
# a restricted ptrace scope still lets it in. Commands are given one by one (-ex), so a process
# that has gone meanwhile does not stop the rest; gdb ends by killing them all and failing.
args=(-batch -nx -q -ex "set pagination off" -ex "set confirm off")
for pid in "${pids[@]}"; do
    name=$(tr '\0' ' ' </proc/"$pid"/cmdline 2>/dev/null | tr -cd '[:alnum:] ._/=:-' | cut -c1-200)
    args+=(-ex "echo \\n===== process $pid: $name\\n" -ex "attach $pid" -ex "thread apply all bt" -ex "detach" -ex "file")
done
args+=(-ex "shell kill -KILL ${pids[*]} 2>/dev/null" -ex "quit 124")
exec gdb "${args[@]}" </dev/null >&2
