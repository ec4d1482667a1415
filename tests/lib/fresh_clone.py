"""A fresh clone of the tree the tests run from, as CI makes one: its commit,
with the work tree's uncommitted changes laid over it."""
import os
import shutil

from command import run


def fresh_clone(source, into):
    def git(*args, cwd=source):
        return run("git", "-C", cwd, *args)

    git("clone", "--quiet", "--no-hardlinks", source, into)
    changed = (git("diff", "-z", "--name-only", "--no-renames", "HEAD") +
               git("ls-files", "-z", "--others", "--exclude-standard"))
    for name in sorted(set(changed.split("\0")) - {""}):
        src, dst = os.path.join(source, name), os.path.join(into, name)
        if os.path.lexists(src):
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            shutil.copy2(src, dst, follow_symlinks=False)
        elif os.path.lexists(dst):
            os.remove(dst)  # deleted in the work tree
