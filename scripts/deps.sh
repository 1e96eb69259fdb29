#!/usr/bin/env bash
# Installs the Debian packages Korvath needs that are missing. Quick when
# nothing is missing. Usage: scripts/deps.sh [check] run|test
#   run:   what building and starting the program needs
#   test:  that, and what the tests and the Debian package need (cpack's DEB
#          generator computes the dependencies with dpkg-shlibdeps and file;
#          the package test runs lintian)
#   check: installs nothing; the exit status says whether any is missing
set -euo pipefail
check=false
if [[ "${1:-}" == check ]]; then
    check=true
    shift
fi

build_packages=(g++ make cmake pkg-config qtbase5-dev libzip-dev nlohmann-json3-dev libfftw3-dev libx11-dev
                libdeflate-dev libbz2-dev liblzma-dev libzstd-dev zlib1g-dev libspng-dev libisal-dev
                fonts-dejavu-core)
test_packages=(xvfb xdotool x11-utils python3 zip unzip p7zip-full libarchive-tools
               dpkg-dev file lintian desktop-file-utils appstream)

wanted=("${build_packages[@]}")
if [[ "${1:-run}" == test ]]; then
    wanted+=("${test_packages[@]}")
fi

missing=()
for package in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0
$check && exit 1

echo "Installing: ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then
    sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
