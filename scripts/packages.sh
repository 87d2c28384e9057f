# The Debian packages the project needs, in one place, and a way to get
# them. Sourced by examples/try.sh and tests/run-all.sh (and so by CI).

# To build the tool.
BUILD_PACKAGES=(cmake ninja-build g++)

# To run every test: unit tests, the fault suite, packaging, file-system
# images, and the 32-bit Windows build under Wine.
TEST_PACKAGES=(libgtest-dev python3 util-linux mount strace acl attr
               dpkg-dev file groff-base mandoc lintian
               e2fsprogs xfsprogs btrfs-progs exfat-fuse exfatprogs ntfs-3g
               g++-mingw-w64-i686 wine wine32:i386)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }

# What root would type to install the named packages.
install_line() {
  local line="apt-get update && apt-get install -y $*"
  [[ " $*" == *":i386"* ]] && line="dpkg --add-architecture i386 && $line"
  echo "$line"
}

# Sets AS_ROOT to the prefix that runs a command as root: nothing for root,
# sudo for a user whom sudo lets in (asking for a password only where there
# is a terminal to ask on). Otherwise fails with one message: what needs
# root ($1), why it cannot be had, and the exact command for root ($2).
find_root() {
  AS_ROOT=()
  ((EUID == 0)) && return 0
  local why
  if ! command -v sudo >/dev/null; then
    why="sudo is not installed"
  elif why=$(sudo -n true 2>&1); then
    AS_ROOT=(sudo)
    return 0
  elif [[ -t 0 ]] && sudo -v; then
    AS_ROOT=(sudo)
    return 0
  fi
  printf '%s needs root, and %s. Ask root to run:\n  %s\n' "$1" "${why:-sudo refused}" "$2" >&2
  return 1
}

# Installs whichever of the named packages are missing, saying so first.
# With --only, their Recommends stay out: building needs none of them (they
# would bring X11 and fonts), while the test tools (Wine above all) are
# installed as Debian means them to be.
ensure_packages() {
  local missing=() package only=()
  [[ ${1:-} == --only ]] && only=(--no-install-recommends) && shift
  for package in "$@"; do
    installed "$package" || missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  find_root "Installing ${missing[*]}" "$(install_line "${missing[@]}")" || return 1
  echo "Installing missing Debian packages: ${missing[*]}"
  if [[ " ${missing[*]}" == *":i386"* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "Adding the i386 architecture, which Wine's 32-bit packages need."
    "${AS_ROOT[@]}" dpkg --add-architecture i386
  fi
  "${AS_ROOT[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${AS_ROOT[@]}" apt-get install -y -q "${only[@]}" "${missing[@]}"
}
