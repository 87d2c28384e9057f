# The Debian packages the project needs, in one place, and a way to get
# them. Sourced by examples/try.sh and tests/run-all.sh (and so by CI).

# To build the tool.
BUILD_PACKAGES=(cmake ninja-build g++)

# To run every test: unit tests, the fault suite, packaging, file-system
# images, and the 32-bit Windows build under Wine.
TEST_PACKAGES=(libgtest-dev python3 util-linux mount strace acl
               dpkg-dev file groff-base mandoc lintian
               e2fsprogs xfsprogs btrfs-progs
               g++-mingw-w64-i686 wine wine32:i386)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }

# Installs whichever of the named packages are missing, saying so first.
ensure_packages() {
  local missing=() package sudo=()
  for package in "$@"; do
    installed "$package" || missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  if ((EUID != 0)); then
    command -v sudo >/dev/null || { echo "Missing packages (${missing[*]}): run as root or install sudo." >&2; return 1; }
    sudo=(sudo)
  fi
  echo "Installing missing Debian packages: ${missing[*]}"
  if [[ " ${missing[*]}" == *":i386"* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo[@]}" dpkg --add-architecture i386
  fi
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "${missing[@]}"
}
