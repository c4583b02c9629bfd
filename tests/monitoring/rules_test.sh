#!/bin/sh
# promtool checks the alert rules the package ships and runs their tests
# (RULES_TEST names the rules file relative to itself).
# Usage: rules_test.sh RULES RULES_TEST
set -eu
command -v promtool >/dev/null || { echo "skipped: no promtool (Debian package prometheus)"; exit 77; }
promtool check rules "$1"
promtool test rules "$2"
