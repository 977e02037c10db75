#!/bin/sh
# The page test: installs the browser driver pinned in package-lock.json (from npm's cache when it
# is there, so the test also runs without a network once the driver was fetched), then starts the
# gateways and drives chromium through the page (tests/test_page.py).
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"
npm ci --offline --no-audit --no-fund --loglevel=silent ||
    npm ci --no-audit --no-fund --loglevel=error
cd ..
exec python3 -m unittest -v test_page.py
