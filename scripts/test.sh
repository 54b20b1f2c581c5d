#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three times:
# a normal build, AddressSanitizer+UndefinedBehaviorSanitizer, and the threaded
# tests under ThreadSanitizer (built with clang, the others with gcc). Tests run in a private network namespace with
# only loopback up, so nothing a test sends can leave this machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" test

jobs=$(nproc)
out="$root/build"
reports="$out/sanitizer-reports"

configure_and_build() {
  local name=$1; shift
  cmake -S "$root" -B "$out/$name" -G Ninja -DBVT_WERROR=ON "$@" >/dev/null
  cmake --build "$out/$name" -j "$jobs"
}

# Runs its arguments in a fresh network namespace with lo up.
in_netns() {
  local map=()
  [ "$(id -u)" = 0 ] || map=(--map-root-user)
  unshare --net "${map[@]}" -- bash -c 'ip link set lo up && exec "$@"' netns "$@"
}

run_ctest() {
  local name=$1; shift
  echo "== tests: $name"
  in_netns ctest --test-dir "$out/$name" --output-on-failure -j "$jobs" "$@"
}

check_reports() {
  if compgen -G "$reports/*" >/dev/null; then
    echo "Sanitizer reports:" >&2
    cat "$reports"/* >&2
    exit 1
  fi
}

rm -rf "$reports"; mkdir -p "$reports"

configure_and_build normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The ThreadSanitizer build uses clang, so code only one compiler accepts
# cannot land.
configure_and_build tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBVT_SANITIZER=tsan \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DBVT_BUILD_APP=OFF -DBVT_BUILD_BENCHMARKS=OFF
configure_and_build asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBVT_SANITIZER=asan \
  -DBVT_BUILD_BENCHMARKS=OFF

rc=0
run_ctest normal

# ThreadSanitizer needs a predictable address layout on kernels with high
# mmap randomisation; setarch -R switches randomisation off for the run.
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 log_path=$reports/tsan" \
  setarch "$(uname -m)" -R bash -c "$(declare -f in_netns run_ctest); out='$out' jobs='$jobs' run_ctest tsan -L threaded" || rc=$?
check_reports
[ "$rc" = 0 ] || exit "$rc"

# The GUI tests (label "gui") run in both trees, each test binary under its
# own virtual X server (tests/gui/run-gui-test.sh). The toolkit keeps some
# caches for the life of the process: tests/gui/lsan-toolkit.supp lists them.
ASAN_OPTIONS="halt_on_error=1 abort_on_error=0 detect_leaks=1 log_path=$reports/asan" \
LSAN_OPTIONS="suppressions=$root/tests/gui/lsan-toolkit.supp print_suppressions=0" \
UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 log_path=$reports/ubsan" \
  run_ctest asan || rc=$?
check_reports
exit "$rc"
