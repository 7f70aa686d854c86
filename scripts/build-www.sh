#!/usr/bin/env bash
# build-www.sh OUTDIR [full|copy]: assembles the browser application's files into OUTDIR.
#
# full: installs the npm packages pinned by package-lock.json when node_modules is missing or was
#       installed from another lock file, refreshes the generated files in www/ (js/vendor/*, the
#       minified chart component, css/app.css from Tailwind), then copies www/ into OUTDIR.
#       Generated files are only rebuilt when one of their inputs is newer, so a build with nothing
#       changed costs a copy.
# copy: takes www/ as it stands (for builds without npm; vendor files and css are whatever an
#       earlier full build left in www/).
set -euo pipefail
out=${1:?usage: build-www.sh OUTDIR [full|copy]}
mode=${2:-full}
top=$(cd "$(dirname "$0")/.." && pwd)
www=$top/www
modules=$top/node_modules
# Written after every npm ci; npm gives package files fixed old times, so this stamp is what tells
# the generated files that their packages changed.
stamp=$modules/.quorvel-lock.sha256

say() { echo "build-www: $*"; }

# True when $1 is missing or older than any of the following files.
stale() {
  local target=$1; shift
  [ -e "$target" ] || return 0
  local input
  for input in "$@"; do
    [ "$input" -nt "$target" ] && return 0
  done
  return 1
}

install_packages() {
  local want
  want=$(sha256sum "$top/package-lock.json" | cut -d' ' -f1)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    say "npm packages are up to date"
    return
  fi
  command -v npm >/dev/null || { echo "build-www: npm is needed for a full build" >&2; exit 1; }
  local registry
  registry=$(cd "$top" && npm config get registry)
  say "installing npm packages (npm ci) from $registry"
  # One request first, with a limit of our own: npm's limits do not cover a connection that is
  # never answered (the kernel gives up after two minutes, npm then retries), and they apply to
  # each of some two hundred downloads in turn, so an unreachable registry looks like a hang.
  local probe
  probe=$(cd "$top" && node -p 'Object.keys(require("./package.json").dependencies)[0]')
  if ! (cd "$top" && timeout 60 npm view "$probe" version --loglevel=error >/dev/null) ||
      ! (cd "$top" && npm ci --no-audit --no-fund --loglevel=error); then
    cat >&2 <<MESSAGE
build-www: npm could not install the page's packages from $registry.
build-www: The build needs that registry, or a mirror of it (npm config set registry URL): check
build-www: the connection, or the proxy npm should use (npm config set proxy URL), and build again.
MESSAGE
    exit 1
  fi
  echo "$want" >"$stamp"
}

# Copies a file when the copy is missing or older than its source.
vendor_copy() {
  local from=$modules/$1 to=$www/js/vendor/$2
  if stale "$to" "$from" "$stamp"; then
    say "vendor $2"
    cp "$from" "$to"
  fi
}

build_vendor() {
  mkdir -p "$www/js/vendor"
  vendor_copy vue/dist/vue.min.js vue.min.js
  vendor_copy vue-i18n/dist/vue-i18n.min.js vue-i18n.min.js
  vendor_copy apexcharts/dist/apexcharts.min.js apexcharts.min.js
  vendor_copy timeago.js/dist/timeago.full.min.js timeago.full.min.js
  vendor_copy js-sha256/build/sha256.min.js sha256.min.js
  # The chart component is published unminified only.
  local component=$modules/vue-apexcharts/dist/vue-apexcharts.js
  local minified=$www/js/vendor/vue-apexcharts.min.js
  if stale "$minified" "$component" "$stamp"; then
    say "minifying vue-apexcharts.min.js"
    "$modules/.bin/terser" "$component" --compress --mangle --comments false -o "$minified.tmp"
    mv "$minified.tmp" "$minified"
  fi
}

build_css() {
  local css=$www/css/app.css
  if stale "$css" "$www/src/css/app.css" "$www/index.html" "$www"/js/*.js \
      "$top/tailwind.config.js" "$stamp"; then
    say "generating css/app.css with Tailwind CSS"
    mkdir -p "$www/css"
    local log
    if ! log=$(cd "$top" && "$modules/.bin/tailwindcss" --config tailwind.config.js \
        --input www/src/css/app.css --output "$css.tmp" --minify 2>&1); then
      echo "$log" >&2
      echo "build-www: Tailwind CSS failed" >&2
      exit 1
    fi
    mv "$css.tmp" "$css"
  fi
}

case $mode in
  full)
    install_packages
    build_vendor
    build_css
    ;;
  copy) ;;
  *)
    echo "usage: build-www.sh OUTDIR [full|copy]" >&2
    exit 2
    ;;
esac

say "copying the application into $out"
rm -rf "$out"
mkdir -p "$out"
cp -a "$www/." "$out/"
# The drawing the icons are rendered from is a source, not something the page loads.
rm -rf "$out/src/img"
say "done ($(find "$out" -type f | wc -l) files)"
