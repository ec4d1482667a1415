# shellcheck shell=sh # rpm runs its scriptlets with /bin/sh
if [ "$1" -eq 1 ] && [ -x "/usr/lib/systemd/systemd-update-helper" ]; then
    # Initial installation
    /usr/lib/systemd/systemd-update-helper install-system-units a.service || :
fi
