#!/usr/bin/env bash
# cmake/revision.cmake, which names the source revision of a build: the commit or the tag that
# git describes, "-dirty" after an edit of a tracked file, "unknown" outside a git checkout of its
# own; a tag's characters that a C string or a metric label would have to escape are replaced;
# the header is rewritten only when the revision changed.
#
#   bash tests/revision_test.sh cmake/revision.cmake
set -euo pipefail
script=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
header=$work/vk_revision.h
status=0

revision() {
  cmake -DSOURCE_DIR="$1" -DOUTPUT="$header" -P "$script"
  sed -n 's/^#define VK_REVISION "\(.*\)"$/\1/p' "$header"
}
expect() {
  local got
  got=$(revision "$1")
  if [ "$got" = "$2" ]; then echo "ok: $3: $got"; else
    echo "FAILED: $3: got '$got', want '$2'" >&2
    status=1
  fi
}

src=$work/src
mkdir -p "$src/sub"
expect "$src" unknown "no git checkout"
repo() { git -C "$src" -c user.name=t -c user.email=t@example.net "$@"; }
repo init -q
echo one >"$src/file"
repo add file
repo commit -qm one
expect "$src" "$(repo rev-parse --short=12 HEAD)" "a commit"
expect "$src/sub" unknown "a folder inside another checkout"

revision "$src" >/dev/null
touch -d '2000-01-01 00:00:00' "$header"
expect "$src" "$(repo rev-parse --short=12 HEAD)" "the same commit again"
if [ "$(stat -c %Y "$header")" != "$(date -d '2000-01-01 00:00:00' +%s)" ]; then
  echo "FAILED: the header was rewritten although the revision stayed" >&2
  status=1
fi

echo two >"$src/file"
expect "$src" "$(repo rev-parse --short=12 HEAD)-dirty" "an edit"
echo untracked >"$src/other"
repo commit -qam two
expect "$src" "$(repo rev-parse --short=12 HEAD)" "the next commit (an untracked file is no edit)"
repo tag -a -m release 'v1.0"-3'
expect "$src" 'v1.0_-3' "a tag"
echo three >"$src/file"
repo commit -qam three
expect "$src" "v1.0_-3-1-g$(repo rev-parse --short=12 HEAD)" "a commit after the tag"
exit $status
