#!/usr/bin/env bash
# The real-window test support leaves nothing running and no file behind, however a test process
# ends: normally, by executing itself again (the restart test), by a failed assertion, killed
# alone, and killed with every process it started (as CTest's time limit does).
#
#   session_cleanup.sh <desk_gtk_tests>
#
# Each run gets a mark in its environment that every process started from it inherits, and a
# temporary folder of its own; after the run no process may carry the mark and the folder must
# be empty.
set -u
tests=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# Processes carrying the mark: "<pid> <name>" a line.
marked() {
    local environ pid
    for environ in $(grep -lzxF "$1" /proc/[0-9]*/environ 2>/dev/null); do
        pid=${environ#/proc/}
        pid=${pid%/environ}
        echo "$pid $(cat "/proc/$pid/comm" 2>/dev/null)"
    done
}

# Waits until nothing carries the mark (the janitor ends last); then nothing may be in the folder.
expect_clean() {
    local what=$1 mark=$2 folder=$3 left
    for _ in $(seq 300); do
        left=$(marked "$mark")
        [ -z "$left" ] && break
        sleep 0.1
    done
    if [ -n "$left" ]; then
        echo "FAIL $what: still running:"; echo "$left"
        failures=$((failures + 1))
    fi
    if [ -n "$(ls -A "$folder")" ]; then
        echo "FAIL $what: left in the temporary folder:"; ls -lA "$folder"
        failures=$((failures + 1))
    fi
    [ -z "$left" ] && [ -z "$(ls -A "$folder")" ] && echo "ok $what"
}

# Starts the test binary in the background with a fresh mark and folder; sets run_mark,
# run_folder and run_pid.
start() {
    run_mark="SESSION_CLEANUP_RUN=$1-$$"
    run_folder="$work/$1"
    mkdir "$run_folder"
    shift
    env "$run_mark" TMPDIR="$run_folder" "$@" >"$run_folder.log" 2>&1 &
    run_pid=$!
}

# The processes that pid started, and theirs.
descendants() {
    local child
    for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
        echo "$child"
        descendants "$child"
    done
}

# Starts a session that holds; waits until it is up and shows every helper running.
start_holding() {
    start "$1" env DESK_SESSION_CHECK="hold:$work/$1.ready" "$tests" \
        --gtest_filter=gui_session.started_by_the_clean_up_check
    for _ in $(seq 600); do
        [ -s "$work/$1.ready" ] && break
        kill -0 "$run_pid" 2>/dev/null || break
        sleep 0.1
    done
    local running
    running=$(marked "$run_mark" | awk '{print $2}' | sort -u | tr '\n' ' ')
    case "$running" in
        *Xvfb*dbus-daemon*|*dbus-daemon*Xvfb*) echo "   $1 runs: $running" ;;
        *) echo "FAIL $1: the session did not come up ($running)"; cat "$run_folder.log"
           failures=$((failures + 1)) ;;
    esac
}

start restart "$tests" --gtest_filter='gtk_restart.*'
wait "$run_pid"
expect_clean "ended normally after executing itself again" "$run_mark" "$run_folder"

start failed env DESK_SESSION_CHECK=fail "$tests" --gtest_filter=gui_session.started_by_the_clean_up_check
wait "$run_pid" && { echo "FAIL failed: the test passed"; failures=$((failures + 1)); }
expect_clean "ended by a failed assertion" "$run_mark" "$run_folder"

start_holding killed
kill -KILL "$run_pid"
wait "$run_pid" 2>/dev/null
expect_clean "killed alone" "$run_mark" "$run_folder"

start_holding tree
tree="$run_pid $(descendants "$run_pid")"
# Stopped first, as CTest does, so that nothing starts anything new meanwhile.
kill -STOP $tree 2>/dev/null
kill -KILL $tree 2>/dev/null
wait "$run_pid" 2>/dev/null
expect_clean "killed with its processes" "$run_mark" "$run_folder"

exit $((failures > 0))
