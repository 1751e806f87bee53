"""What every check of check_packages.py shares: the packages' names and
documents, the list of failed checks, and the runs of the installed
programs that each package's checks make alike.
"""

import pathlib
import subprocess
import tempfile

DEB_NAME = "zelvo-transfer"
DOC = "usr/share/doc/" + DEB_NAME
MAN = "usr/share/man/man1"
# The Windows package's documents, and the names that the repository gives
# them (a document of the ZIP must use the ZIP's names).
WINDOWS_TEXTS = {
    "README.txt": "README.md",
    "LICENSE.txt": "LICENSE",
    "CHANGELOG.txt": "CHANGELOG.md",
    "operators-guide.txt": "operators-guide.md",
    "adapter-notes.txt": "adapter-notes.md",
    "regulator-settings.txt": "regulator-settings.txt",
    "send-settings.bat": "send-settings.bat",
}
HELPERS = ("zelvo_check", "zelvo_ports")
# Change logs tell of files as they were then: their links are checked, not
# the names in them.
CHANGELOGS = {"CHANGELOG.txt", "changelog.gz", "changelog.Debian.gz"}
# A COM port that the Wine prefix maps to no device (as in tests/process).
UNMAPPED_COM_PORT = "COM250"
REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
REPOSITORY_FILES = subprocess.run(["git", "-C", str(REPOSITORY), "ls-files"], capture_output=True,
                                  text=True, check=True).stdout.split()
VERSION = ""  # the programs' version, set from the command line
PACKAGE_VERSION = ""  # the packages' own: VERSION, or VERSION+N.gHASH after the release

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAILED: " + message)
    return condition


def committed_file(path):
    """The file as committed at HEAD, which is what the release was made of."""
    return subprocess.run(["git", "-C", str(REPOSITORY), "show", "HEAD:" + path],
                          capture_output=True, check=True).stdout


def run_captured(command, cwd=None, environment=None, timeout=120):
    """(exit status, standard output) of a run with no standard input. Files,
    not pipes: Wine's helper processes keep a pipe open after the run."""
    with tempfile.TemporaryFile() as output:
        status = subprocess.run(command, cwd=cwd, env=environment, stdin=subprocess.DEVNULL,
                                stdout=output, stderr=subprocess.STDOUT, timeout=timeout).returncode
        output.seek(0)
        return status, output.read()


def check_help(name, status, output, version):
    """Zelvo_transfer -h prints the help text, its version line the release's,
    and ends with status 1 (no port, no file)."""
    check(status == 1, "%s -h: exit status %d, expected 1" % (name, status))
    check(("  v%s\r" % version).encode() in output,
          "%s -h: no help line '  v%s' in %r" % (name, version, output[:300]))
    check(b"Example usage:" in output, "%s -h: the help text is missing" % name)


def check_helper(name, run):
    """A helper program's -h and --version; run(arguments) gives (status, output)."""
    status, output = run(["-h"])
    program = name.split()[-1].replace(".exe", "").encode()
    check(status == 0 and output.startswith(b"Usage: " + program + b" "),
          "%s -h: status %d, output %r" % (name, status, output[:200]))
    status, output = run(["--version"])
    check(status == 0 and output.replace(b"\r\n", b"\n") == b"%s %s\n" % (
        program, VERSION.encode()), "%s --version: status %d, output %r" % (name, status, output))
