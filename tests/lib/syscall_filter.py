"""The system calls a systemd unit's SystemCallFilter= allows, by name, as a
given systemd expands its groups (`systemd-analyze syscall-filter`)."""
import re
import subprocess
import sys


def filters_of(unit):
    """The unit's SystemCallFilter= settings, in order, each a list of words."""
    return [value.split() for value in re.findall(r"^SystemCallFilter=(.*)$", unit, re.M)]


def groups(analyze=("systemd-analyze",)):
    """{group: the names and groups it holds}, as `analyze syscall-filter`
    lists them; analyze is the command, a chroot's among them."""
    p = subprocess.run([*analyze, "syscall-filter", "--no-pager"], capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit(f"{' '.join(analyze)} syscall-filter exited {p.returncode}:\n{p.stderr}")
    listed, group = {}, None
    for line in p.stdout.splitlines():
        if re.match(r"^@[a-z-]+$", line):
            group = line
            listed[group] = []
        elif group and re.match(r"^ {4}[@a-z_0-9-]+$", line):
            listed[group].append(line.strip())
        elif not line.strip() or not line.startswith(" "):
            group = None
    if "@default" not in listed or "@system-service" not in listed:
        sys.exit(f"{' '.join(analyze)} syscall-filter lists no @default or @system-service:\n"
                 f"{p.stdout[:2000]}")
    return listed


def expand(words, listed):
    """The names the words stand for, each group in full."""
    names, todo = set(), list(words)
    while todo:
        word = todo.pop()
        if word.startswith("@"):
            if word not in listed:
                sys.exit(f"syscall_filter: this systemd has no group {word}")
            todo += listed[word]
        else:
            names.add(word)
    return names


def allowed(unit, listed):
    """The names the unit's filter lets through, None when it has none. As
    systemd reads the settings: the first, unless it starts with ~, makes an
    allow-list, which @default joins; each later one adds to it, or with ~
    takes away from it, whatever added them."""
    settings = filters_of(unit)
    # An empty one undoes those before it.
    while [] in settings:
        settings = settings[settings.index([]) + 1:]
    if not settings:
        return None
    if settings[0][0].startswith("~"):
        sys.exit("syscall_filter: the unit's filter is a deny-list, which allows every other call")
    names = expand(["@default"], listed)
    for words in settings:
        if words[0].startswith("~"):
            names -= expand([words[0][1:], *words[1:]], listed)
        else:
            names |= expand(words, listed)
    return names


def outside(calls, unit, listed):
    """Those of calls the unit's filter doesn't let through."""
    names = allowed(unit, listed)
    return [c for c in calls if names is not None and c not in names]


def version(analyze=("systemd-analyze",)):
    """'systemd 252', as analyze --version starts."""
    out = subprocess.run([*analyze, "--version"], capture_output=True, text=True).stdout
    found = re.match(r"(systemd \d+)", out)
    return found.group(1) if found else "systemd of unknown version"
