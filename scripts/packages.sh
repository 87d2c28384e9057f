# The Debian packages the project needs, in one place, and a way to get
# them. Sourced by examples/try.sh, scripts/make-packages.sh and
# tests/run-all.sh (and so by CI).

# To build the tool.
BUILD_PACKAGES=(cmake ninja-build g++)

# To make the packages: the .deb's dependencies are read from what the
# program links (dpkg-shlibdeps, file), and the Windows zip is cross-built.
PACKAGE_PACKAGES=(dpkg-dev file g++-mingw-w64-i686)

# To run every test: unit tests, the fault suite, packaging, file-system
# images, and the 32-bit Windows build under Wine.
TEST_PACKAGES=("${PACKAGE_PACKAGES[@]}" libgtest-dev python3 util-linux mount strace acl attr
               groff-base mandoc lintian
               e2fsprogs xfsprogs btrfs-progs libfuse3-dev
               fuse3 exfat-fuse exfatprogs ntfs-3g fusefat dosfstools bindfs
               squashfs-tools erofs-utils python3-fusepy
               wine wine32:i386)

AS_ROOT=()

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }

# What root would type to install the named packages; with --only, as
# ensure_packages --only installs them.
install_line() {
  local only=""
  [[ ${1:-} == --only ]] && only="--no-install-recommends " && shift
  local line="apt-get update && apt-get install -y $only$*"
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
  why=${why##*$'\n'}  # sudo's last word: what went before are its warnings
  printf '%s needs root, and %s. Ask root to run:\n  %s\n' "$1" "${why:-sudo refused}" "$2" >&2
  return 1
}

# Installs whichever of the named packages are missing, saying so first.
# With --only, their Recommends stay out: building needs none of them (they
# would bring X11 and fonts), while the test tools (Wine above all) are
# installed as Debian means them to be.
ensure_packages() {
  local missing=() package only=() asked=()
  [[ ${1:-} == --only ]] && only=(--no-install-recommends) asked=(--only) && shift
  for package in "$@"; do
    installed "$package" || missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  find_root "Installing ${missing[*]}" "$(install_line "${asked[@]}" "${missing[@]}")" || return 1
  echo "Installing missing Debian packages: ${missing[*]}"
  if [[ " ${missing[*]}" == *":i386"* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "Adding the i386 architecture, which Wine's 32-bit packages need."
    "${AS_ROOT[@]}" dpkg --add-architecture i386
  fi
  "${AS_ROOT[@]}" apt-get update -q
  # Through env, as sudo would drop it: no question may stop the install.
  "${AS_ROOT[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${only[@]}" "${missing[@]}"
}

# What root makes in another user's clone (build trees above all) goes back
# to the clone's owner when the script ends, however it ends, so that the
# owner's own next build may write there. Call once root is settled, then
# give_back on exit.
CLONE_OWNER=""
claim_clone() {
  local owner
  owner=$(stat -c %u:%g .)
  [[ $owner == 0:0 ]] && return 0
  ((EUID == 0 || ${#AS_ROOT[@]})) || return 0
  CLONE_OWNER=$owner
  ((EUID == 0)) && echo "This clone belongs to $owner: what root makes here goes back to $owner at the end."
  return 0
}
give_back() {
  [[ -z $CLONE_OWNER ]] || "${AS_ROOT[@]}" find . -xdev -user 0 -exec chown -h "$CLONE_OWNER" {} +
}
