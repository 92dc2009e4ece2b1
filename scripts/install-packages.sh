# Sourced by the test and fuzz commands.
#
# install_packages WHAT PACKAGE...: installs the Debian packages with apt-get,
# as root or through sudo. Without either, says in one line what to install
# and ends the command with a failure.
install_packages() {
  local what=$1 sudo_cmd=""
  shift
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      local noun="packages" them="them"
      [ $# -gt 1 ] || { noun="package"; them="it"; }
      echo "$what is missing: install the Debian $noun $*, or run $0 as root, which installs $them itself" >&2
      exit 1
    fi
    sudo_cmd="sudo"
  fi
  echo "== installing $* from the system's packages"
  $sudo_cmd apt-get update -qq
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}
