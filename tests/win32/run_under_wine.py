"""Runs a Windows test executable under Wine in the build's prefix and
passes its output and exit status on. Output goes through a file: a Wine
helper that inherited a pipe would hold it, and the test, open long after
the executable has ended.

usage: run_under_wine.py EXECUTABLE   (the prefix from ZELVO_WINEPREFIX, see
                                       tests/python/zelvo_settings.py)
"""

import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))

import zelvo_settings  # noqa: E402
import zelvo_wine  # noqa: E402

TIMEOUT_SECONDS = 120.0


def main(arguments):
    if len(arguments) != 1:
        sys.exit(__doc__)
    settings = zelvo_settings.current()
    zelvo_wine.prepare_prefix(settings)
    with tempfile.TemporaryFile() as output:
        status = subprocess.run([settings.wine, arguments[0]], env=zelvo_wine.environment(settings),
                                stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                                timeout=TIMEOUT_SECONDS).returncode
        output.seek(0)
        sys.stdout.write(output.read().decode("utf-8", "replace"))
    sys.exit(status)


if __name__ == "__main__":
    main(sys.argv[1:])
