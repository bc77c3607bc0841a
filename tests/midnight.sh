#!/bin/sh
# Runs a test program with its clock, and that of every process that it starts, a few seconds
# before the next local midnight and going on from there (libfaketime), so that the runs of the
# tool that it compares start on both sides of midnight. It runs once for each lead in
# VK_LEADS (seconds before midnight, default "1 3 5"), so that midnight falls into different
# tests whatever the machine's speed.
set -eu
# Tables of their own, apart from those of the same tests in the plain suite running beside.
export VK_TABLE_PREFIX=m
lib=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1
[ -e "$lib" ] || { echo "libfaketime is not installed ($lib)" >&2; exit 1; }
for lead in ${VK_LEADS:-1 3 5}; do
  now=$(date +%s)
  midnight=$(date -d 'tomorrow 00:00' +%s)
  echo "== the clock $lead s before midnight"
  LD_PRELOAD=$lib FAKETIME="+$((midnight - now - lead))" FAKETIME_DONT_FAKE_MONOTONIC=1 "$@"
done
