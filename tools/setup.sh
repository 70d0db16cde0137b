#!/usr/bin/env bash
# Installs everything quorvel needs on a Debian machine: the system packages
# (MariaDB server, Chromium and its driver, the CJK font, build headers) and
# the package itself with its Python dependencies.  Safe to run again.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"

debs=(mariadb-server mariadb-client chromium chromium-driver fonts-arphic-ukai libmariadb-dev pkg-config doctest-dev g++)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

python3 -m pip install -q --upgrade "scikit-build-core>=0.10" "pybind11>=3.1,<3.2" cmake ninja
python3 -m pip install -q --no-build-isolation ".[test,mysqlclient]"
