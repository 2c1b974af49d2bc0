#!/usr/bin/env bash
# Runs a link command (its arguments) and passes its messages on, except
# glibc's note on the three calls of a static kiv that load glibc's shared
# modules at run time (user and group lookups through nsswitch, dlopen in
# SQLite and ICU): "Using 'getpwuid_r' in statically linked applications
# requires at runtime the shared libraries from the glibc version used for
# linking". kiv is built on the machine it runs on, so that holds. The same
# note for any other call is passed on. Exits with the link's status.
set -u
log=$(mktemp) || exit 1
trap 'rm -f "$log"' EXIT
"$@" 2>"$log"
status=$?
awk '
  /warning: Using .(getpwuid_r|getgrouplist|dlopen). in statically linked applications requires at runtime the shared libraries from the glibc version used for linking$/ {
    held = ""
    next
  }
  {
    if (held != "") print held
    held = ""
    if ($0 ~ /: in function `[^'"'"']*'"'"':$/) held = $0
    else print
  }
  END { if (held != "") print held }
' "$log" >&2
exit "$status"
