#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three times:
# a normal build, AddressSanitizer+UndefinedBehaviorSanitizer, and the threaded
# tests under ThreadSanitizer (built with clang, the others with gcc). Tests run
# in a private network namespace with only loopback up, so nothing a test sends
# can leave this machine. Every suite runs whatever the others did; the run
# ends with each suite's result and fails if any of them failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" test || exit 1

jobs=$(nproc)
out="$root/build"
reports="$out/sanitizer-reports"
declare -A result

# Each step's wall, user and system time (with its children's) follows it.
TIMEFORMAT="   %R s wall, %U s user, %S s system"

configure_and_build() {
  local name=$1 target=$2; shift 2
  echo "== configure: $name"
  time cmake -S "$root" -B "$out/$name" -G Ninja -DBVT_WERROR=ON "$@" >/dev/null || return 1
  echo "== build: $name"
  time cmake --build "$out/$name" -j "$jobs" --target "$target"
}

# Runs its arguments in a fresh network namespace with lo up.
in_netns() {
  local map=()
  [ "$(id -u)" = 0 ] || map=(--map-root-user)
  unshare --net "${map[@]}" -- bash -c 'ip link set lo up && exec "$@"' netns "$@"
}

# Runs one tree's tests (with the caller's environment, under the command in
# $launch if set, with the extra ctest arguments given) and records the
# result: CTest's count, and any sanitizer report the suite left.
run_suite() {
  local name=$1; shift
  echo "== tests: $name"
  local log="$out/$name/ctest.log" rc=0
  time {
    in_netns ${launch:-} ctest --test-dir "$out/$name" --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
  }
  local summary
  summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -1)
  result[$name]="${summary:-ctest exited with $rc}"
  if [[ "$summary" =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    total_failed=$((total_failed + BASH_REMATCH[1]))
    total_passed=$((total_passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  else
    total_failed=$((total_failed + 1))
  fi
  if compgen -G "$reports/$name/*" >/dev/null; then
    echo "Sanitizer reports ($name):" >&2
    cat "$reports/$name"/* >&2
    result[$name]+="; sanitizer reports in $reports/$name"
    total_failed=$((total_failed + 1))
    rc=1
  fi
  [ "$rc" = 0 ] || failed+=("$name")
}

failed=()
total_passed=0
total_failed=0
rm -rf "$reports"
mkdir -p "$reports/normal" "$reports/tsan" "$reports/asan"

suite() {
  local name=$1 target=$2; shift 2
  if configure_and_build "$name" "$target" "$@"; then
    return 0
  fi
  result[$name]="build failed"
  failed+=("$name")
  total_failed=$((total_failed + 1))
  return 1
}

# The normal tree: everything (the benchmarks are not run here, so they are
# left out of "all"; bench/CMakeLists.txt says how to build and run them).
if suite normal all -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
  run_suite normal
fi

# The ThreadSanitizer tree uses clang, so code only one compiler accepts
# cannot land. It builds only what the threaded tests need (bvt_threaded_tests).
# ThreadSanitizer needs a predictable address layout on kernels with high mmap
# randomisation; setarch -R switches randomisation off for the run.
if suite tsan bvt_threaded_tests -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBVT_SANITIZER=tsan \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DBVT_BUILD_APP=OFF -DBVT_BUILD_BENCHMARKS=OFF; then
  TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 log_path=$reports/tsan/tsan" \
    launch="setarch $(uname -m) -R" run_suite tsan -L threaded
fi

# The GUI tests (label "gui") run in both gcc trees, each test binary under its
# own virtual X server (tests/gui/run-gui-test.sh). The toolkit keeps some
# caches for the life of the process: tests/gui/lsan-toolkit.supp lists them.
if suite asan all -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBVT_SANITIZER=asan -DBVT_BUILD_BENCHMARKS=OFF; then
  ASAN_OPTIONS="halt_on_error=1 abort_on_error=0 detect_leaks=1 log_path=$reports/asan/asan" \
  LSAN_OPTIONS="suppressions=$root/tests/gui/lsan-toolkit.supp print_suppressions=0" \
  UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 log_path=$reports/asan/ubsan" \
    run_suite asan
fi

echo "== results"
for name in normal tsan asan; do
  echo "$name: ${result[$name]:-not run}"
done
# A failed build or a sanitizer report counts as one failure more.
echo "total: $total_passed passed, $total_failed failed"
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}" >&2
  exit 1
fi
