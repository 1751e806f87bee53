"""Runs a command as an ordinary user (uid and gid 65534) in a mount
namespace of its own whose lock directories are those of another system:

    python3 claim_environment.py ENVIRONMENT COMMAND...

  lock-0755          /run/lock (and /var/lock) root's, mode 0755: Fedora, Arch
                     and the others that keep upstream systemd's default
  no-lock-directory  neither /run/lock nor /var/lock: a default macOS
  lock-1777          /run/lock and /var/lock two directories, both 1777

/tmp is a fresh one, 1777, in every environment. The source tree (and the
build inside it) is bound in at /tmp/zelvo-source, and the command's
arguments and environment are pointed there, since the tree may lie under the
/tmp that is replaced or under a folder that only root may enter (/root).
The command gets a helper
that runs commands as root in the same namespace (another user's lock, a
bind mount of a device): ZELVO_ROOT_HELPER names its socket, and
zelvo_claims.as_root talks to it. Needs root and unshare; exits with 77 (a
skip) where they are not at hand.

Standard library only.
"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys

ENVIRONMENTS = ("lock-0755", "no-lock-directory", "lock-1777")
ORDINARY_USER = 65534
SKIPPED = 77
INSIDE = "--inside"
SOURCE_TREE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCE_INSIDE = "/tmp/zelvo-source"


def mount_tmpfs(target, mode):
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=%04o" % mode, "tmpfs", target],
                   check=True)


def hide_var(lock_mode):
    """/var as an empty file system: /var/tmp, and /var/lock with this mode
    when there is one."""
    mount_tmpfs("/var", 0o755)
    os.mkdir("/var/tmp")
    os.chmod("/var/tmp", 0o1777)
    if lock_mode is not None:
        os.mkdir("/var/lock")
        os.chmod("/var/lock", lock_mode)


def set_up(environment):
    mount_tmpfs("/tmp", 0o1777)
    var_lock_is_directory = os.path.isdir("/var/lock") and not os.path.islink("/var/lock")
    if environment == "lock-0755":
        mount_tmpfs("/run/lock", 0o755)
        if var_lock_is_directory:
            mount_tmpfs("/var/lock", 0o755)
    elif environment == "no-lock-directory":
        mount_tmpfs("/run", 0o755)
        if var_lock_is_directory:
            hide_var(None)
    else:
        mount_tmpfs("/run/lock", 0o1777)
        hide_var(0o1777)  # a directory of its own, beside /run/lock


def bring_source_tree(tree_descriptor):
    """Binds the source tree, held open from before /tmp was replaced, at
    SOURCE_INSIDE."""
    os.mkdir(SOURCE_INSIDE)
    subprocess.run(["mount", "--no-canonicalize", "--bind",
                    "/proc/%d/fd/%d" % (os.getpid(), tree_descriptor), SOURCE_INSIDE],
                   check=True)


def inside_path(text):
    """The text with every path into the source tree pointed at its bound copy."""
    return re.sub(re.escape(SOURCE_TREE) + r"(?=/|:|$)", SOURCE_INSIDE, text)


def serve_as_root(connection):
    """Runs each command that arrives (a JSON list) and answers its status."""
    while True:
        request = connection.recv(65536)
        if not request:
            return
        arguments = json.loads(request)
        status = subprocess.run(arguments, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL).returncode
        connection.send(b"%d" % status)


def run_inside(environment, command):
    tree_descriptor = os.open(SOURCE_TREE, os.O_PATH | os.O_DIRECTORY)
    set_up(environment)
    bring_source_tree(tree_descriptor)
    os.close(tree_descriptor)
    command = [inside_path(argument) for argument in command]
    ours, helpers = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    helper = os.fork()
    if helper == 0:
        ours.close()
        serve_as_root(helpers)
        os._exit(0)
    helpers.close()
    environment_variables = {name: inside_path(value) for name, value in os.environ.items()}
    environment_variables.update(ZELVO_ROOT_HELPER=str(ours.fileno()),
                                 ZELVO_CLAIM_ENVIRONMENT=environment, HOME="/tmp")
    status = subprocess.run(["setpriv", "--reuid=%d" % ORDINARY_USER,
                             "--regid=%d" % ORDINARY_USER, "--clear-groups", "--"] + command,
                            env=environment_variables, pass_fds=[ours.fileno()],
                            cwd="/tmp").returncode
    ours.close()
    os.waitpid(helper, 0)
    return status


def main(arguments):
    if arguments[:1] == [INSIDE]:
        return run_inside(arguments[1], arguments[2:])
    if not arguments or arguments[0] not in ENVIRONMENTS:
        sys.stderr.write(__doc__)
        return 2
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("setpriv"):
        print("skipped: needs root, unshare and setpriv")
        return SKIPPED
    # A container may refuse a mount namespace even to root.
    if subprocess.run(["unshare", "-m", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        print("skipped: no mount namespace may be made here")
        return SKIPPED
    return subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable,
                           os.path.abspath(__file__), INSIDE] + arguments).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
