#!/usr/bin/env bash
# Writes a program's man page from its --help and --version (help2man),
# the sections of its include file (exit status, files, environment,
# examples), and a section per command for a program that has commands.
#   make-page.sh PROGRAM "one-line description" INCLUDE.h2m OUT.1 [COMMAND...]
set -euo pipefail
program=$1 name=$2 sections=$3 out=$4
shift 4
include=$(mktemp)
trap 'rm -f "$include"' EXIT
{
  cat "$sections"
  if [ $# -gt 0 ]; then
    echo "[COMMANDS]"
    for c in "$@"; do
      echo ".SS \"$(basename "$program") $c\""
      echo ".nf"
      # roff: a backslash is \e; a line may not begin with a control character.
      "$program" "$c" --help | sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/"
      echo ".fi"
    done
  fi
  echo "[SEE ALSO]"
  echo "tarn(1), lserver(1), jvhost61(1)"
} > "$include"
help2man --no-info --no-discard-stderr --name="$name" --include="$include" --output="$out" "$program"
