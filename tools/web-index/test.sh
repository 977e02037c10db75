#!/bin/sh
# The index builder's test: installs the packages pinned in package-lock.json (from npm's cache
# when it has them), then checks the candidate checker and that the committed index is current.
set -eu
cd "$(dirname "$0")"
npm ci --offline --no-audit --no-fund --loglevel=silent ||
    npm ci --no-audit --no-fund --loglevel=error
exec node --test check-candidates.test.mjs
