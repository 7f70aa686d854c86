#!/usr/bin/env bash
# build-www.sh OUTDIR [full|copy]: assembles the browser application's files into OUTDIR.
# "copy" takes www/ as it stands (for builds without npm).
set -euo pipefail
out=$1
mode=${2:-full}
top=$(cd "$(dirname "$0")/.." && pwd)
rm -rf "$out"
mkdir -p "$out"
cp -a "$top/www/." "$out/"
