#!/bin/sh
# valgrind_each.sh <valgrind> <test program> <gtest filter>
#
# Runs every GoogleTest case of the program that matches the filter in a process of its own (the
# library's state is per process) under memcheck with full leak checking. Fails when a case has a
# memory error, a definite or indirect leak, or fails itself, and when no case matches.
set -u
valgrind=$1 program=$2 filter=$3

cases=$("$program" --gtest_list_tests --gtest_filter="$filter" | awk '
    /^[^ ]/ { suite = $1; next }
    /^  /   { print suite $1 }')
if [ -z "$cases" ]; then
    echo "no test of $program matches $filter"
    exit 1
fi

failed=0
for name in $cases; do
    if "$valgrind" -q --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect \
            --errors-for-leak-kinds=definite,indirect "$program" --gtest_filter="$name" >"$name.valgrind.log" 2>&1; then
        echo "ok   $name"
    else
        echo "FAIL $name"
        cat "$name.valgrind.log"
        failed=1
    fi
done
exit $failed
