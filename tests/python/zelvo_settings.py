"""Where the Python suites find what they run: one record, read from the
environment. CTest sets these variables for every entry
(set_tests_properties ENVIRONMENT in tests/CMakeLists.txt and
tools/benchmark/CMakeLists.txt); by hand, set the ones that differ from
the defaults:

    ZELVO_TARGET       native | windows              (default native)
    ZELVO_EXECUTABLE   the utility                   (default build/<target>/Zelvo_transfer[.exe])
    ZELVO_WINE         the wine64 loader             (default /usr/lib/wine/wine64)
    ZELVO_WINEPREFIX   the Wine prefix               (default beside the executable)
    ZELVO_REGSIM       the simulated regulator       (default build/native/tools/zelvo_regsim;
                                                      a Windows build uses the native one)

for example

    ZELVO_TARGET=windows /usr/bin/python3 tests/e2e/test_complete_run.py -v

Standard library only.
"""

import dataclasses
import os
import pathlib

NATIVE = "native"
WINDOWS = "windows"
TARGETS = (NATIVE, WINDOWS)

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]


@dataclasses.dataclass(frozen=True)
class Settings:
    target: str
    executable: str
    wine: str
    wineprefix: str
    regsim: str


def from_environment(environment):
    """The settings that the variables of environment (a mapping) name,
    with the defaults for those it leaves out."""
    target = environment.get("ZELVO_TARGET", NATIVE)
    if target not in TARGETS:
        raise ValueError("unknown target %r; use one of %s" % (target, TARGETS))
    executable = environment.get("ZELVO_EXECUTABLE")
    if executable is None:
        name = "Zelvo_transfer.exe" if target == WINDOWS else "Zelvo_transfer"
        executable = str(REPOSITORY / "build" / target / name)
    wineprefix = environment.get("ZELVO_WINEPREFIX")
    if wineprefix is None:
        wineprefix = str(pathlib.Path(executable).resolve().parent / "wineprefix")
    return Settings(
        target=target,
        executable=executable,
        wine=environment.get("ZELVO_WINE", "/usr/lib/wine/wine64"),
        wineprefix=wineprefix,
        regsim=environment.get("ZELVO_REGSIM",
                               str(REPOSITORY / "build" / NATIVE / "tools" / "zelvo_regsim")),
    )


def current():
    """The settings of this process's environment."""
    return from_environment(os.environ)
