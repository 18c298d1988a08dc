# Sourced first by the scripts that install packages, build and run the tests: they need root
# (apt-get, the daemon's /run/halyard, private mount namespaces). Run by another user, the
# script starts again through sudo where there is one, and otherwise says what it needs.
if [[ $(id -u) -ne 0 ]]; then
  if command -v sudo >/dev/null 2>&1; then
    exec sudo -E bash "$0" "$@"
  fi
  echo "$(basename "$0") needs root (it installs Debian packages with apt-get): run it as root, or install sudo" >&2
  exit 1
fi
