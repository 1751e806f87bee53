"""Checks the packages of one release folder (scripts/release.sh) as a
user receives them: the .deb unpacked into a scratch root and put through
lintian, the .tar.gz and the ZIP read member by member, the installed
programs run (the Windows ones under Wine), the .tar.gz's own install and
removal commands carried out in a scratch folder, and every document of
every package read for its links and the files it names.

usage: check_packages.py FOLDER --work DIR --epoch SECONDS --version X.Y.Z
                         --package-version V --wine WINE64 --wineprefix PREFIX

Prints one line per failed check and "packages: ok" when none failed;
exits 1 on any failure. Standard library only; run with /usr/bin/python3.
"""

import argparse
import gzip
import re
import hashlib
import io
import os
import pathlib
import shutil
import subprocess
import tarfile

import release_checks
from release_checks import (CHANGELOGS, DEB_NAME, DOC, HELPERS, MAN, REPOSITORY_FILES, WINDOWS_TEXTS,
                            check, check_help, check_helper, committed_file, failures,
                            run_captured)
from windows_package import check_zip

# ---------------------------------------------------------------------------
# Documents: links and the files they name


# A file's name in running text: a dot and an ending the project's files have.
NAMED_FILE = re.compile(rb"[A-Za-z0-9_./\\-]*[A-Za-z0-9_-]\.(?:md|txt|bat|rules|gz|exe|sh|py|cmake|json|1)\b")
LINK = re.compile(rb"\]\(([^)\s]+)\)")


def readable_text(name, data):
    """What a reader sees of a document: decompressed, roff's escapes gone."""
    if name.endswith(".gz"):
        data = gzip.decompress(data)
    if re.search(r"\.\d(\.gz)?$", name):
        data = data.replace(b"\\-", b"-").replace(b"\\&", b"").replace(b"\\:", b"")
    return data


def check_users_changelog(package, path, text):
    """A package's change log speaks to its users, of what the package
    holds: its first section names the package's version, none is left
    unreleased, and the notes for developers are left out."""
    if path.endswith("changelog.Debian.gz"):
        check(b"zelvo-transfer (%s-1) " % release_checks.PACKAGE_VERSION.encode() in text,
              "%s: %s does not name version %s-1" % (package, path,
                                                     release_checks.PACKAGE_VERSION))
        return
    sections = re.findall(rb"^## (.*)$", text, re.MULTILINE)
    check(sections and b"[%s]" % release_checks.PACKAGE_VERSION.encode() in sections[0],
          "%s: %s: its first section is not version %s's: %r"
          % (package, path, release_checks.PACKAGE_VERSION, sections[:1]))
    for unwanted in (b"[Unreleased]", b"### For developers"):
        check(unwanted not in text, "%s: %s holds %r" % (package, path, unwanted))


def check_documents(package, documents, members, other_members, renamed):
    """documents: {member path: text}; members: every member path of the
    package; other_members: those of the release's other packages; renamed:
    {a name this package does not use: the name it does}. Every relative
    link must lead to a member; a project file's name in the text must be a
    member's name, or one of another package's files, never the name that
    this package gives another."""
    names = {path.rsplit("/", 1)[-1] for path in members}
    other_names = {path.rsplit("/", 1)[-1] for path in other_members}
    project_names = names | other_names | set(renamed) | {
        path.rsplit("/", 1)[-1] for path in REPOSITORY_FILES}
    for path, text in sorted(documents.items()):
        folder = path.rsplit("/", 1)[0] + "/" if "/" in path else ""
        for target in LINK.findall(text):
            target = target.decode("utf-8", "replace").split("#")[0]
            if not target or re.match(r"^[a-z]+:", target):
                continue
            resolved = os.path.normpath(folder + target)
            check(resolved in members, "%s: %s links to %s, which it does not hold"
                  % (package, path, target))
        if path.rsplit("/", 1)[-1] in CHANGELOGS:
            check_users_changelog(package, path, text)
            continue
        for token in set(NAMED_FILE.findall(text)):
            # A switch's value (-Fname), PowerShell's .\name, a system path.
            token = token.decode("utf-8", "replace").replace("\\", "/")
            token = re.sub(r"^-[A-Za-z]|^\./", "", token)
            if token.startswith("/") and not token.startswith("/usr/"):
                continue
            name = token.rsplit("/", 1)[-1]
            if name not in project_names:
                continue  # the user's own file: settings.txt
            if name in renamed and name not in names:
                check(False, "%s: %s names %s, which is %s here" % (package, path, token,
                                                                 renamed[name]))
            elif "/" in token:
                tail = token.lstrip("/")
                tail = tail[4:] if tail.startswith("usr/") else tail
                held = os.path.normpath(folder + token) in members or any(
                    member == tail or member.endswith("/" + tail)
                    for member in set(members) | set(other_members))
                check(held, "%s: %s names %s, which no package holds" % (package, path, token))
            else:
                check(name in names or name in other_names,
                      "%s: %s names %s, which no package holds" % (package, path, token))


def check_readme_steps(package, path, text):
    """A package's README walks a new user through its three steps, the
    factory restore among them, as every package does."""
    match = re.search(rb"\nThree steps\n-{3,}\n(.*?)(?:\n[^\n]+\n-{3,}\n|$)", b"\n" + text,
                      re.DOTALL)
    if not check(match, "%s: %s has no \"Three steps\"" % (package, path)):
        return
    steps = match.group(1)
    check(b"factory restore" in steps and b"-R" in steps,
          "%s: %s: its steps do not show the factory restore (-R)" % (package, path))


# ---------------------------------------------------------------------------
# Sums


def check_sums(folder):
    listed = {}
    for line in (folder / "SHA256SUMS").read_text().splitlines():
        digest, name = line.split(None, 1)
        listed[name.lstrip("*")] = digest
    present = {path.name for path in folder.iterdir() if path.name != "SHA256SUMS"}
    check(set(listed) == present,
          "SHA256SUMS lists %s, the folder holds %s" % (sorted(listed), sorted(present)))
    for name, digest in listed.items():
        if (folder / name).exists():
            actual = hashlib.sha256((folder / name).read_bytes()).hexdigest()
            check(actual == digest, "SHA256SUMS: %s does not match" % name)
    return listed


def check_owners_and_times(package, members, epoch):
    others = [member.name for member in members
              if (member.uid, member.gid, member.uname, member.mtime) != (0, 0, "root", epoch)]
    check(not others, "%s: %d members not root's at SOURCE_DATE_EPOCH, the first %s"
          % (package, len(others), others[:1]))


# ---------------------------------------------------------------------------
# The Debian package


def dpkg_field(package, field):
    return subprocess.run(["dpkg-deb", "-f", str(package), field], capture_output=True,
                          text=True, check=True).stdout.strip()


def check_debian_gzip(path):
    """Compressed as Debian compresses: gzip -9n (no name, no time)."""
    header = path.read_bytes()[:10]
    check(header[:3] == b"\x1f\x8b\x08" and header[3] & 0x08 == 0 and header[4:8] == b"\0\0\0\0"
          and header[8] == 2, "%s: not compressed with gzip -9n" % path.name)


def elf_is_stripped(path):
    sections = subprocess.run(["readelf", "-S", "-W", str(path)], capture_output=True, text=True,
                              check=True).stdout
    return ".symtab" not in sections and ".debug" not in sections


def check_deb(package, root, epoch, version):
    check(dpkg_field(package, "Package") == DEB_NAME, "deb: wrong Package field")
    package_version = release_checks.PACKAGE_VERSION
    check(dpkg_field(package, "Version") == package_version + "-1",
          "deb: Version is not %s-1" % package_version)
    architecture = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                  text=True, check=True).stdout.strip()
    check(dpkg_field(package, "Architecture") == architecture, "deb: wrong Architecture")

    tar_stream = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(package)],
                                capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(tar_stream)) as data:
        check_owners_and_times("deb", data.getmembers(), epoch)

    # Every tag, down to the pedantic ones; overrides carry their reasons.
    lint = subprocess.run(["lintian", "--pedantic", "--display-info", "--fail-on",
                           "error,warning,info,pedantic", str(package)],
                          capture_output=True, text=True)
    tags = [line for line in lint.stdout.splitlines() if re.match(r"^[EWIPX]: ", line)]
    check(lint.returncode == 0 and not tags, "deb: lintian --pedantic: %s" % (
        tags or lint.stderr.strip()))

    subprocess.run(["dpkg-deb", "-x", str(package), str(root)], check=True)
    files = {str(path.relative_to(root)) for path in root.rglob("*") if not path.is_dir()}
    expected = {
        "usr/bin/Zelvo_transfer", "usr/bin/zelvo_transfer",
        MAN + "/zelvo_transfer.1.gz", MAN + "/Zelvo_transfer.1.gz",
        DOC + "/README", DOC + "/copyright", DOC + "/changelog.gz", DOC + "/changelog.Debian.gz",
        DOC + "/examples/99-zelvo.rules", DOC + "/examples/regulator-settings.txt",
        "usr/share/lintian/overrides/" + DEB_NAME,
    }
    for helper in HELPERS:
        expected |= {"usr/bin/" + helper, MAN + "/%s.1.gz" % helper}
    check(expected <= files, "deb: missing %s" % sorted(expected - files))
    for document in ("operators-guide.md", "adapter-notes.md"):
        check(DOC + "/" + document in files or DOC + "/" + document + ".gz" in files,
              "deb: %s is not in %s" % (document, DOC))
    lowercase = root / "usr/bin/zelvo_transfer"
    check(lowercase.is_symlink() and os.readlink(lowercase) == "Zelvo_transfer",
          "deb: usr/bin/zelvo_transfer is not a link to Zelvo_transfer")
    check(b"License: Expat" in (root / DOC / "copyright").read_bytes(),
          "deb: the copyright file names no license")
    check_debian_gzip(root / DOC / "changelog.Debian.gz")

    pages = sorted((root / MAN).glob("*.1.gz"))
    for page in pages:
        if page.is_symlink():
            check(page.resolve().parent == page.parent.resolve() and page.resolve().exists(),
                  "deb: %s links to nothing installed" % page.name)
            continue
        check_debian_gzip(page)
        text = gzip.decompress(page.read_bytes())
        lint = subprocess.run(["mandoc", "-Tlint", "-Wwarning"], input=text, capture_output=True)
        check(lint.returncode == 0 and not lint.stdout.strip() and not lint.stderr.strip(),
              "deb: %s under mandoc -Tlint: %r" % (page.name, lint.stdout + lint.stderr))
        see_also = text.split(b".SH SEE ALSO", 1)[-1]
        for other in re.findall(rb"^\.BR (zelvo_\w+) \(1\)", see_also, re.MULTILINE):
            check((root / MAN / ("%s.1.gz" % other.decode())).exists(),
                  "deb: %s's SEE ALSO names %s(1), which is not installed" % (page.name, other))

    for program in ("Zelvo_transfer",) + HELPERS:
        check(elf_is_stripped(root / "usr/bin" / program), "deb: %s is not stripped" % program)
        sections = subprocess.run(["readelf", "-S", "-W", str(root / "usr/bin" / program)],
                                  capture_output=True, text=True, check=True).stdout
        check(" .comment " not in sections, "deb: %s has a .comment section" % program)
    for command in ("Zelvo_transfer", "zelvo_transfer"):
        status, output = run_captured([str(root / "usr/bin" / command), "-h"])
        check_help("installed " + command, status, output, version)
    for helper in HELPERS:
        check_helper("installed " + helper,
                     lambda arguments, helper=helper: run_captured(
                         [str(root / "usr/bin" / helper)] + arguments))
    status, output = run_captured([str(root / "usr/bin/zelvo_ports")])
    check(status == 0 and output.startswith(b"/dev/") or status == 1 and
          output == b"No serial ports found.\n", "installed zelvo_ports: status %d, output %r"
          % (status, output[:300]))


def deb_member_texts(root):
    return {str(path.relative_to(root)): readable_text(path.name, path.read_bytes())
            for path in root.rglob("*") if path.is_file() and not path.is_symlink() and (
                str(path.relative_to(root)).startswith((DOC + "/", MAN + "/")))}


# ---------------------------------------------------------------------------
# The .tar.gz


def indented_commands(readme, heading):
    """The shell commands indented under a heading of a plain-text README,
    a line that ends with a backslash joined to the next."""
    parts = re.split(r"\n[^\n]+\n-{3,}\n", "\n" + readme)
    titles = re.findall(r"\n([^\n]+)\n-{3,}\n", "\n" + readme)
    if heading not in titles:
        return []
    commands = []
    for line in parts[titles.index(heading) + 1].splitlines():
        if not line.startswith("    "):
            continue
        if commands and commands[-1].endswith("\\"):
            commands[-1] = commands[-1][:-1].rstrip() + " " + line.strip()
        else:
            commands.append(line.strip())
    return commands


def check_tgz(package, deb_root, epoch, work):
    top = package.name[: -len(".tar.gz")]
    with tarfile.open(package) as archive:
        members = archive.getmembers()
        names = [member.name for member in members]
        check(names == sorted(names, key=lambda name: name.encode()), "tar.gz: members not sorted")
        check(all(name == top or name.startswith(top + "/") for name in names),
              "tar.gz: not everything is under %s/" % top)
        check_owners_and_times("tar.gz", members, epoch)
        files = {member.name[len(top) + 1:]: member for member in members
                 if not member.isdir()}
        deb_files = {str(path.relative_to(deb_root / "usr")): path
                     for path in (deb_root / "usr").rglob("*") if not path.is_dir()}
        check(set(files) == set(deb_files) | {"README", "LICENSE"},
              "tar.gz and deb differ in their files (README and LICENSE aside): %s" %
              sorted(set(files) ^ set(deb_files) ^ {"README", "LICENSE"}))
        for name in sorted(set(files) & set(deb_files)):
            member = files[name]
            if member.isfile():
                same = archive.extractfile(member).read() == deb_files[name].read_bytes()
                check(same, "tar.gz: %s differs from the deb's" % name)
        texts = {name: readable_text(name, archive.extractfile(member).read())
                 for name, member in files.items() if member.isfile() and (
                     name in ("README", "LICENSE") or name.startswith(("share/doc/", "share/man/")))}
    check(texts.get("LICENSE") == committed_file("LICENSE"), "tar.gz: LICENSE is not the license")

    # The README's own commands, in a scratch folder for /usr/local.
    readme = texts.get("README", b"").decode()
    prefix = (work / "usr-local").resolve()
    prefix.mkdir(parents=True)
    for heading in ("Installing it under /usr/local", "Removing what was unpacked"):
        commands = indented_commands(readme, heading)
        if not check(commands, "tar.gz: README: no commands under %r" % heading):
            return texts, set(files)
        for command in commands:
            command = command.replace("/usr/local", str(prefix)).replace("sudo ", "")
            result = subprocess.run(["bash", "-c", "set -eo pipefail; " + command],
                                    cwd=package.parent, capture_output=True, text=True)
            check(result.returncode == 0, "tar.gz: README's %r failed: %s" % (
                command, result.stderr.strip()))
        left = sorted(str(path.relative_to(prefix)) for path in prefix.rglob("*")
                      if not path.is_dir())
        if heading.startswith("Installing"):
            installed = set(left)
            check(installed == set(files) - {"README", "LICENSE"},
                  "tar.gz: the README's install puts %s in place, not the programs' files"
                  % sorted(installed ^ (set(files) - {"README", "LICENSE"})))
        else:
            check(not left, "tar.gz: the README's removal leaves %s" % left)
    return texts, set(files)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder", type=pathlib.Path)
    parser.add_argument("--work", type=pathlib.Path, required=True)
    parser.add_argument("--epoch", type=int, required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--package-version", required=True)
    parser.add_argument("--wine", required=True)
    parser.add_argument("--wineprefix", type=pathlib.Path, required=True)
    arguments = parser.parse_args()
    release_checks.VERSION = arguments.version
    release_checks.PACKAGE_VERSION = arguments.package_version

    listed = check_sums(arguments.folder)
    shutil.rmtree(arguments.work, ignore_errors=True)
    arguments.work.mkdir(parents=True)
    folder = arguments.folder.resolve()

    def package(suffix):
        found = [name for name in listed if name.endswith(suffix)]
        check(len(found) == 1, "expected one %s package, found %s" % (suffix, found))
        check(all(arguments.package_version in name for name in found),
              "%s: not named with version %s" % (found, arguments.package_version))
        return folder / found[0] if len(found) == 1 else None

    deb, tgz, windows = package(".deb"), package(".tar.gz"), package(".zip")
    deb_root = arguments.work / "deb-root"
    documents = {}  # package: (texts of its documents, its members)
    if deb:
        check_deb(deb, deb_root, arguments.epoch, arguments.version)
        documents["deb"] = (deb_member_texts(deb_root), {
            str(path.relative_to(deb_root)) for path in deb_root.rglob("*")
            if not path.is_dir()})
    if tgz and deb:
        documents["tar.gz"] = check_tgz(tgz, deb_root, arguments.epoch, arguments.work / "tgz")
    if windows:
        documents["zip"] = check_zip(windows, arguments.work / "zip", arguments.epoch,
                                     arguments.version, arguments.wine,
                                     arguments.wineprefix.resolve())
    renamed = {
        "deb": {"README.md": "README", "CHANGELOG.md": "changelog.gz",
                "operators-guide.md": "operators-guide.md.gz"},
        "zip": {source: name for name, source in WINDOWS_TEXTS.items() if source != name},
    }
    renamed["tar.gz"] = renamed["deb"]
    readmes = {"deb": DOC + "/README", "tar.gz": "README", "zip": "README.txt"}
    for name, (texts, _) in documents.items():
        check_readme_steps(name, readmes[name], texts.get(readmes[name], b""))
    for name, (texts, members) in documents.items():
        others = set().union(*(other_members for other, (_, other_members) in documents.items()
                               if other != name))
        check_documents(name, texts, members, others, renamed[name])
    if failures:
        raise SystemExit("packages: %d check(s) failed" % len(failures))
    print("packages: ok")


if __name__ == "__main__":
    main()
