#!/bin/bash
# The long soak: the tool, started once under Wine, through many upgrades in
# a row over the stand-in bridge library, each against a machine with faults
# that a seeded random generator chooses (tests/e2e/test_soak.py; CI runs 20
# of them as e2e_soak).
#
#   bash scripts/soak.sh [UPGRADES [SEED]]
#
# UPGRADES defaults to 200, SEED to a new one; the seed is printed first, so
# that a failed run can be replayed. Installs what is missing and builds the
# Windows program first. The report (upgrades, successes and failures by
# kind, the tool's handles, threads and memory in the first tenth against
# the last, time per upgrade) is printed and kept in build/soak/report.txt,
# every upgrade's record in build/soak/report.txt.json, the work folder in
# build/windows/e2e-work/Soak.test_upgrades_in_a_row. Wine runs in the
# prefix build/wine-soak, ended at the exit. Exit code 0 when every upgrade
# went as its machine said it must and nothing grew.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)

upgrades=${1:-200}
seed=${2:-${MUB_SOAK_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}}
case $upgrades$seed in *[!0-9]*) echo "usage: bash scripts/soak.sh [UPGRADES [SEED]]" >&2; exit 2 ;; esac
echo "soak: seed $seed, $upgrades upgrades (replay: bash scripts/soak.sh $upgrades $seed)"

bash scripts/install-deps.sh
OUT=$ROOT/build/soak
mkdir -p "$OUT"
build_log=$OUT/build.log
{ cmake --preset windows && cmake --build --preset windows -j "${MUB_JOBS:-8}" \
      --target mubflash uidriver BridgeMini deploy_file; } >"$build_log" 2>&1 || {
    tail -n 30 "$build_log"
    echo "soak: FAILED: the build; see ${build_log#$ROOT/}"
    exit 1
}

export MUB_WINE_ROOT=${MUB_WINE_ROOT:-$ROOT/build/wine-soak}
trap 'bash "$ROOT/scripts/wine-stop.sh" >/dev/null 2>&1' EXIT
bash scripts/wine-run.sh cmd /c exit 0

status=0
MUB_SOAK_SEED=$seed MUB_SOAK_UPGRADES=$upgrades MUB_SOAK_REPORT=$OUT/report.txt \
PYTHONPATH=$ROOT/tests/e2e PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 tests/e2e/test_soak.py --bin-dir build/windows/bin >"$OUT/run.log" 2>&1 || status=$?
if [ -f "$OUT/report.txt" ]; then
    cat "$OUT/report.txt"
else
    tail -n 40 "$OUT/run.log"
fi
echo "soak: $([ $status -eq 0 ] && echo passed || echo FAILED); log: ${OUT#$ROOT/}/run.log"
exit $status
