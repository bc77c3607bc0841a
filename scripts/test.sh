#!/usr/bin/env bash
# Installs what is missing, checks the C/C++ files' formatting (scripts/check-format.sh), builds
# everything and runs every test (private servers included): the suite in build/, the Debian
# package of that build (scripts/check-package.sh), then the suite again under ASan+UBSan and
# under TSan, then each fuzz target briefly (scripts/test-sanitizers.sh).
#
#   VK_SANITIZERS=0 bash scripts/test.sh   # the plain suite only
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/check-format.sh
jobs=$(nproc)
cmake --preset ci
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
bash scripts/check-package.sh build
if [ "${VK_SANITIZERS:-1}" != 0 ]; then
  bash scripts/test-sanitizers.sh
fi
