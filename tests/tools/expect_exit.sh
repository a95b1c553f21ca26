#!/usr/bin/env bash
# Runs a program and passes its output on; when its exit code is not the expected one, says so in
# a line the test's FAIL_REGULAR_EXPRESSION catches (a test that matches the output must still
# fail when, say, a sanitizer ended the program with its own exit code 66):
#   expect_exit.sh CODE PROGRAM ARGS...
expected="$1"
shift
"$@" 2>&1
code=$?
[ "$code" -eq "$expected" ] || echo "expect_exit: exit code $code, expected $expected"
exit 0
