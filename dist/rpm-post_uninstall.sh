# shellcheck shell=sh # rpm runs its scriptlets with /bin/sh
if [ "$1" -ge 1 ] && [ -x "/usr/lib/systemd/systemd-update-helper" ]; then
    # Package upgrade, not uninstall
    /usr/lib/systemd/systemd-update-helper mark-restart-system-units a.service || :
fi
