#!/usr/bin/env bash
# Installs everything (system packages, and the package with its dependencies
# into the virtual environment .venv), generates the demo market (about 5,000
# stocks over three years) once, and runs the package's main jobs on it, the
# daily publication run among them.  The market goes where the jobs look:
# QUORVEL_DB_URL and $QUORVEL_HOME (~/.quorvel unless set), but never over a
# market the generator did not make: then the generator says so in one line,
# touching nothing, and the demo stops there.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
export QUORVEL_VENV="${QUORVEL_VENV:-$repo/.venv}"
bash tools/setup.sh
py="$QUORVEL_VENV/bin/python"

export QUORVEL_HOME="${QUORVEL_HOME:-$HOME/.quorvel}"
export MPLBACKEND="${MPLBACKEND:-Agg}"
mkdir -p "$QUORVEL_HOME"
# The market goes to QUORVEL_DB_URL when set (a MariaDB server through
# mysqlclient: mysql+mysqldb://USER@HOST/DB?charset=utf8mb4), else to an
# embedded SQLite file.  A home without the generator's manifest may still
# hold a market of the user's, here or at that URL: the generator looks.
if [ ! -f "$QUORVEL_HOME/market_manifest.json" ]; then
  url="${QUORVEL_DB_URL:-sqlite:///$QUORVEL_HOME/quorvel.db}"
  "$py" tools/market_gen.py --size demo --url "$url" --home "$QUORVEL_HOME"
fi

# Run from the home, where the chart page's copy is left.
cd "$QUORVEL_HOME"
"$py" -m quorvel dbtest
"$py" -m quorvel backtest
# The publication run of the latest trade day: the day's result log under
# strategy_logs/ and its images under images/.
"$py" -m quorvel publish
