#!/usr/bin/env bash
# Saves every screen of the web app at phone (360x740) and desktop
# (1280x800) sizes, light and dark, by running the browser test with
# screenshots on. Usage: tests/browser/screenshots.sh [folder] (default
# build/screenshots). Needs a built tollymac and scripts/setup.
set -euo pipefail
cd "$(dirname "$0")"
out="$(realpath -m "${1:-../../build/screenshots}")"
SCREENSHOTS="$out" node webapp.test.mjs
