# Sourced by the test and fuzz commands.
#
# can_install_packages: whether install_packages can run apt-get, as root or
# through sudo.
can_install_packages() {
  [ "$(id -u)" -eq 0 ] || command -v sudo >/dev/null 2>&1
}

# what_to_install WHAT PACKAGE...: the line that says what to install where
# install_packages cannot.
what_to_install() {
  local what=$1 noun="packages" them="them"
  shift
  [ $# -gt 1 ] || { noun="package"; them="it"; }
  echo "$what is missing: install the Debian $noun $*, or run $0 as root, which installs $them itself"
}

# install_packages WHAT PACKAGE...: installs the Debian packages with apt-get,
# as root or through sudo. Without either, says in one line what to install
# and ends the command with a failure.
install_packages() {
  local what=$1 sudo_cmd=""
  shift
  if ! can_install_packages; then
    what_to_install "$what" "$@" >&2
    exit 1
  fi
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  echo "== installing $* from the system's packages"
  $sudo_cmd apt-get update -qq
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}
