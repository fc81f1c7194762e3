#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Renewal soak by hand: N renewals of a 4-second Kea lease in the lab, with
# the client's descriptor count and resident memory compared after the
# warm-up and at the end (tests/faults/test_soak.py). Needs root.
#
#   tests/faults/soak.sh BUILD-DIR [RENEWALS] [valgrind]
#
# e.g.  tests/faults/soak.sh build/native 500
#       tests/faults/soak.sh build/native 50 valgrind   (memcheck, x86_64 only)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: $0 BUILD-DIR [RENEWALS] [valgrind]}
export VARNEL_HOST=$(cd "$build" && pwd)/tools/varnel-host
export VARNEL_SOAK_RENEWALS=${2:-500}
export PYTHONDONTWRITEBYTECODE=1
if [ "${3:-}" = valgrind ]; then
  export VARNEL_SOAK_WRAPPER="valgrind --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=99"
fi
exec /usr/bin/python3 -m pytest -q -p no:cacheprovider -s "$here/test_soak.py"
