#!/usr/bin/env bash
# Configures and builds the three trees: the XP product build for i686 (build-xp), the same
# sources for x86-64 (build-x64, the suite and the benchmarks at native speed under 64-bit Wine)
# and the native sanitizer build of the portable modules (build-native).
#   build.sh [xp|x64|native]...   (default: all three, in this order)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
trees=("$@")
[ ${#trees[@]} -gt 0 ] || trees=(xp x64 native)
for tree in "${trees[@]}"; do
    case "$tree" in
    xp)
        cmake -S "$root" -B "$root/build-xp" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-mingw.cmake" >/dev/null
        # beside everything else, the test programs the import checks and the smoke set run
        programs=$(python3 "$root/scripts/i686-programs.py" "$root/build-xp" '^(imports|smoke)$')
        # shellcheck disable=SC2086 # one relative path per line, no spaces
        cmake --build "$root/build-xp" -j "$jobs" --target all $programs
        ;;
    x64)
        # the i686 tree beside it is the other side of the cross-build format checks
        cmake -S "$root" -B "$root/build-x64" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-x86_64-mingw.cmake" \
            -DQV_I686_BUILD_DIR="$root/build-xp" >/dev/null
        cmake --build "$root/build-x64" -j "$jobs"
        ;;
    native)
        cmake -S "$root" -B "$root/build-native" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
        cmake --build "$root/build-native" -j "$jobs"
        ;;
    *) echo "build.sh: unknown tree '$tree' (xp, x64 or native)" >&2; exit 2 ;;
    esac
done
