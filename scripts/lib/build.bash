# shellcheck shell=bash
# The plain build in build/: one set of options for scripts/test, demo, bench
# and cross-test, so that none of them reconfigures what another built.
# Usage: source scripts/lib/build.bash; configure_plain [BUILD_DIR]

plain_build_options=(-DKELVOR_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVOR_BUILD_TOOLS=ON
  -DKELVOR_BUILD_TESTS=ON -DKELVOR_BUILD_BENCH=ON)

configure_plain() {  # [build-dir]
  cmake -S . -B "${1:-build}" "${plain_build_options[@]}" >/dev/null
}
