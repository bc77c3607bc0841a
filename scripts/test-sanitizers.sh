#!/usr/bin/env bash
# The test suite (less the Galera runs) under ASan+UBSan (build-asan/) and TSan (build-tsan/),
# then each fuzz target of fuzz/ briefly (build-fuzz/). Installs what is missing first.
#
#   VK_FUZZ_SECONDS=60 bash scripts/test-sanitizers.sh   # fuzz each target longer (default 15 s)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh clang-14 libclang-rt-14-dev
jobs=$(nproc)
fuzz_seconds=${VK_FUZZ_SECONDS:-15}

# Configures and builds a preset of CMakePresets.json (in build-<preset>/).
build() {
  echo "=== build-$1"
  cmake --preset "$1"
  cmake --build "build-$1" -j"$jobs"
}

# The Galera cluster runs (label galera) stay in the plain suite: they check what the cluster
# does to a run, and the tool's code on their path is the same that the single-server tests
# run here under the sanitizers.
for preset in asan tsan; do
  build $preset
  ctest --test-dir "build-$preset" --output-on-failure -j"$jobs" -LE galera
done

build fuzz

# Each target starts from its seeds (fuzz/corpus/<name>); what it finds stays in build-fuzz/.
fuzz() {
  local name=$1 dict=()
  case $name in jwt | tokens | devices | history) dict=(-dict=fuzz/json.dict) ;; esac
  mkdir -p "build-fuzz/corpus/$name" build-fuzz/artifacts
  build-fuzz/fuzz/"${name}"_fuzz "${dict[@]}" -max_total_time="$fuzz_seconds" \
    -artifact_prefix="build-fuzz/artifacts/$name-" "build-fuzz/corpus/$name" "fuzz/corpus/$name" \
    >"build-fuzz/$name.log" 2>&1
}

# Every target of fuzz/ (each <name>_fuzz.cpp there builds one).
targets=()
for source in fuzz/*_fuzz.cpp; do
  name=${source#fuzz/}
  targets+=("${name%_fuzz.cpp}")
done
passed=0 failed=0
for ((i = 0; i < ${#targets[@]}; i += jobs)); do
  pids=()
  for name in "${targets[@]:i:jobs}"; do
    fuzz "$name" &
    pids+=("$!:$name")
  done
  for entry in "${pids[@]}"; do
    name=${entry#*:}
    if wait "${entry%%:*}"; then
      passed=$((passed + 1))
      echo "fuzz $name: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "build-fuzz/$name.log")"
    else
      failed=$((failed + 1))
      echo "fuzz $name: FAILED"
      tail -n 60 "build-fuzz/$name.log"
    fi
  done
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
