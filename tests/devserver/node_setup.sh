#!/usr/bin/env bash
# Installs the Node.js MongoDB driver into the given folder of the build tree
# (not globally), once per version. The driver's current major needs Node 20;
# on an older Node the last 6.x release, which has client.bulkWrite too.
set -euo pipefail
dir=$1
major=$(node -p 'process.versions.node.split(".")[0]')
if ((major >= 20)); then want=7.10.0; else want=6.22.0; fi
have=$(node -p "try { require('$dir/node_modules/mongodb/package.json').version } catch (e) { '' }")
if [[ "$have" == "$want" ]]; then
  exit 0
fi
mkdir -p "$dir"
npm install --prefix "$dir" --no-audit --no-fund --no-save --loglevel=error "mongodb@$want"
