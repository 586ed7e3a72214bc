# Shared by the check scripts: the project root, the build folder, the
# number of parallel jobs, and the option that makes a warning fail a build.
# VED_CHECK_BUILD overrides the build folder.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_root=${VED_CHECK_BUILD:-$root/build}
jobs=$(nproc)
werror=-DVED_WERROR=ON
