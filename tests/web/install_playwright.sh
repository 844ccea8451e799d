#!/usr/bin/env bash
# Installs the pinned playwright-core (package.json and package-lock.json beside this script) into
# the folder given, from the npm registry; nothing is done when that folder already holds the same
# lock. playwright-core brings no browser: the tests drive Debian's chromium.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
target=${1:?usage: install_playwright.sh FOLDER}
mkdir -p "$target"
if cmp -s "$here/package-lock.json" "$target/package-lock.json" \
    && [ -f "$target/node_modules/playwright-core/package.json" ]; then
    exit 0
fi
cp "$here/package.json" "$here/package-lock.json" "$target/"
cd "$target"
npm ci --no-audit --no-fund --ignore-scripts --loglevel=error
echo "playwright-core $(node -p 'require("playwright-core/package.json").version') installed in $target"
