# Shell helpers shared by the scripts of this directory (sourced, not run).

# Runs a command as root: directly when already root, otherwise through sudo.
sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
