#!/usr/bin/env bash
# Fails, naming the file and the include, when a folder of src/ includes a folder it may not.
# The table below is the one statement of who may include whom; each folder's README.md says why.
# The files at the top of src/ (the entry point and the run sequence) wire the folders together
# and may include any of them.
set -euo pipefail
cd "$(dirname "$0")/../src"

# folder   what it may include besides itself: folders, or single headers
rules='
admin      http wg config util
http       util acme
acme       util
proxy      util
service    util
wg         wgctl engine netlink config util
config     wgctl util
wgctl      netlink util
engine     util/error.hpp util/thread_start.hpp util/accept_retry.hpp
netlink    util
util       netlink
'

find . -mindepth 2 -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0 |
  xargs -0 grep -HE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' |
  awk -v rules="$rules" '
    BEGIN {
      n = split(rules, lines, "\n")
      for (i = 1; i <= n; i++) {
        if (split(lines[i], words, " ") == 0) continue
        known[words[1]] = 1
        for (j = 2; j in words; j++) allowed[words[1], words[j]] = 1
        delete words
      }
    }
    {
      file = substr($0, 3, index($0, ":") - 3)
      folder = file; sub(/\/.*/, "", folder)
      included = $0; sub(/^[^"]*"/, "", included); sub(/".*/, "", included)
      top = included; sub(/\/.*/, "", top)
      if (!(folder in known)) {
        if (!(folder in reported)) print "src/" folder ": no rule in scripts/check-layout.sh"
        reported[folder] = 1; bad = 1; next
      }
      if (index(included, "/") == 0 || top == folder) next
      if ((folder, top) in allowed || (folder, included) in allowed) next
      print "src/" file ": includes \"" included "\", which " folder "/ may not include"
      bad = 1
    }
    END { exit bad }'
echo "layout: every include follows the rules"
