"""Checks the packages of one release folder (scripts/release.sh) as a
user receives them: the .deb unpacked into a scratch root and put through
lintian, the .tar.gz and the ZIP read member by member, the installed
programs run (the Windows ones under Wine), the .tar.gz's own install and
removal commands carried out in a scratch folder, and every document of
every package read for its links and the files it names.

usage: check_packages.py FOLDER --work DIR --epoch SECONDS --version X.Y.Z
                         --wine WINE64 --wineprefix PREFIX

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
import struct
import subprocess
import tarfile
import tempfile
import time
import zipfile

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
VERSION = ""  # set from the command line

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
        return
    sections = re.findall(rb"^## (.*)$", text, re.MULTILINE)
    check(sections and b"[%s]" % VERSION.encode() in sections[0],
          "%s: %s: its first section is not version %s's: %r"
          % (package, path, VERSION, sections[:1]))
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
    check(dpkg_field(package, "Version") == version + "-1", "deb: Version is not %s-1" % version)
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


# ---------------------------------------------------------------------------
# The Windows ZIP


def utf16_string(data, offset):
    end = offset
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[offset:end].decode("utf-16-le"), end + 2


def align4(offset):
    return (offset + 3) & ~3


def version_node(data, offset):
    """One node of a VS_VERSIONINFO tree: (key, value bytes or text, children)."""
    length, value_length, value_type = struct.unpack_from("<HHH", data, offset)
    key, after_key = utf16_string(data, offset + 6)
    value_at = align4(after_key)
    if value_type == 1:
        value, value_end = utf16_string(data, value_at) if value_length else ("", value_at)
    else:
        value, value_end = data[value_at:value_at + value_length], value_at + value_length
    children = []
    child = align4(value_end)
    while child < offset + length:
        node = version_node(data, child)
        children.append(node)
        child = align4(child + struct.unpack_from("<H", data, child)[0])
    return key, value, children


def version_resource(data):
    """(fixed file version, fixed product version, {string name: value})."""
    at = data.find("VS_VERSION_INFO".encode("utf-16-le") + b"\0\0")
    if at < 6:
        return None
    _, fixed, children = version_node(data, at - 6)
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    if signature != 0xFEEF04BD:
        return None

    def parts(most, least):
        return (most >> 16, most & 0xFFFF, least >> 16, least & 0xFFFF)

    strings = {}
    for key, _, tables in children:
        if key == "StringFileInfo":
            for _, _, entries in tables:
                strings.update({name: value for name, value, _ in entries})
    return parts(file_ms, file_ls), parts(product_ms, product_ls), strings


def check_exe(name, data, version, epoch):
    header = struct.unpack_from("<I", data, 0x3C)[0]
    check(data[header:header + 4] == b"PE\0\0", "%s: not a PE file" % name)
    sections, stamp, symbols_at, symbols = struct.unpack_from("<xxHIII", data, header + 4)
    # Linked with --no-insert-timestamp (0); strip then writes SOURCE_DATE_EPOCH.
    check(stamp in (0, epoch), "%s: the PE time stamp is %d, neither 0 nor SOURCE_DATE_EPOCH"
          % (name, stamp))
    check(symbols_at == 0 and symbols == 0, "%s: not stripped (COFF symbols)" % name)
    optional_size = struct.unpack_from("<H", data, header + 20)[0]
    table = header + 24 + optional_size
    names = [data[table + 40 * index:table + 40 * index + 8].rstrip(b"\0")
             for index in range(sections)]
    check(not any(section.startswith((b"/", b".debug")) for section in names),
          "%s: not stripped (sections %s)" % (name, names))

    resource = version_resource(data)
    if not check(resource is not None, "%s: no version resource" % name):
        return
    file_version, product_version, strings = resource
    numbers = tuple(int(part) for part in version.split(".")) + (0,)
    check(file_version == numbers[:4] and product_version == numbers[:4],
          "%s: fixed version %s / %s, not %s" % (name, file_version, product_version, version))
    for field in ("FileVersion", "ProductVersion"):
        check(strings.get(field) == version, "%s: %s is %r" % (name, field, strings.get(field)))
    check(strings.get("ProductName") == "Zelvo File Transfer",
          "%s: ProductName is %r" % (name, strings.get("ProductName")))
    check(strings.get("OriginalFilename") == name,
          "%s: OriginalFilename is %r" % (name, strings.get("OriginalFilename")))
    check(bool(strings.get("FileDescription")), "%s: no FileDescription" % name)


def wine_environment(prefix):
    environment = dict(os.environ)
    environment.update(WINEPREFIX=str(prefix), WINEDEBUG="-all",
                       WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
    environment.pop("DISPLAY", None)
    environment.pop("WAYLAND_DISPLAY", None)
    return environment


def check_zip(package, unpacked, epoch, version, wine, prefix):
    top = package.name[: -len(".zip")]
    stamp = time.gmtime(epoch - epoch % 2)[:6]
    programs = ["Zelvo_transfer.exe"] + [helper + ".exe" for helper in HELPERS]
    with zipfile.ZipFile(package) as archive:
        infos = archive.infolist()
        names = [info.filename for info in infos]
        check(names == sorted(names, key=lambda name: name.encode()), "zip: members not sorted")
        check(all(info.date_time == stamp for info in infos), "zip: times not SOURCE_DATE_EPOCH")
        expected = {top + "/" + name for name in list(WINDOWS_TEXTS) + programs}
        check(set(names) == expected, "zip: holds %s, expected %s" % (
            sorted(set(names) - expected), sorted(expected - set(names))))
        texts = {}
        for name in WINDOWS_TEXTS:
            if top + "/" + name not in names:
                continue
            text = archive.read(top + "/" + name)
            texts[name] = text
            lines = text.split(b"\r\n")
            check(not any(b"\n" in line or b"\r" in line for line in lines),
                  "zip: %s has line ends other than CR LF" % name)
        archive.extractall(unpacked)

    # A Windows user's page: plain ASCII, no Markdown.
    readme = texts.get("README.txt", b"")
    check(all(byte < 0x80 for byte in readme), "zip: README.txt is not plain ASCII")
    markdown = [line for line in readme.split(b"\r\n") if line.startswith((b"#", b"```", b"|"))
                or b"](" in line or b"**" in line or b"`" in line]
    check(not markdown, "zip: README.txt has Markdown: %r" % markdown[:3])
    check(texts.get("LICENSE.txt", b"").replace(b"\r\n", b"\n") == committed_file("LICENSE"),
          "zip: LICENSE.txt is not the license")

    folder = unpacked / top
    for program in programs:
        check_exe(program, (folder / program).read_bytes(), version, epoch)

    environment = wine_environment(prefix)
    absent = prefix / "dosdevices" / UNMAPPED_COM_PORT.lower()
    if os.path.lexists(absent):
        absent.unlink()
    status, output = run_captured([wine, "Zelvo_transfer.exe", "-h"], folder, environment, 600)
    check_help("Zelvo_transfer.exe under Wine", status, output, version)
    for helper in HELPERS:
        check_helper("under Wine " + helper + ".exe",
                     lambda arguments, helper=helper: run_captured(
                         [wine, helper + ".exe"] + arguments, folder, environment))
    status, output = run_captured([wine, "zelvo_ports.exe"], folder, environment)
    check(status == 0 and re.match(rb"^COM\d+  ", output) or status == 1,
          "zelvo_ports.exe under Wine: status %d, output %r" % (status, output[:300]))

    # The batch file as shipped, with a port that does not exist: it must run
    # the utility, pass its status on, and say what the status means; a file
    # dropped on it is the one sent; alone, it says to extract the ZIP.
    batch = (folder / "send-settings.bat").read_bytes()
    check(b'set "PORT=COM3"\r\n' in batch, "send-settings.bat: no PORT line to set")
    (folder / "send-settings.bat").write_bytes(
        batch.replace(b'set "PORT=COM3"', ('set "PORT=%s"' % UNMAPPED_COM_PORT).encode()))
    (folder / "dropped").mkdir()
    (folder / "dropped" / "van settings.txt").write_bytes(b"$ABC:1\r\n")
    alone = unpacked / "alone"
    alone.mkdir()
    shutil.copy(folder / "send-settings.bat", alone)
    cases = [
        (folder, [], 10, [b'Sending "regulator-settings.txt" over ' + UNMAPPED_COM_PORT.encode(),
                          b"Exit status 10: the COM port cannot be opened"]),
        (folder, ["dropped\\van settings.txt"], 10,
         [b'Sending "van settings.txt" over ' + UNMAPPED_COM_PORT.encode(), b"Exit status 10"]),
        (alone, [], 1, [b"Zelvo_transfer.exe is not in the folder",
                        b"Extract the whole ZIP first"]),
    ]
    for where, arguments, expected_status, lines in cases:
        status, output = run_captured([wine, "cmd", "/c", "send-settings.bat"] + arguments, where,
                                      environment)
        check(status == expected_status and all(line in output for line in lines),
              "send-settings.bat %s under Wine: status %d, output %r" % (
                  arguments, status, output[-400:]))
    return {name: text.replace(b"\r\n", b"\n") for name, text in texts.items()}, set(
        name[len(top) + 1:] for name in names)


def main():
    global VERSION
    parser = argparse.ArgumentParser()
    parser.add_argument("folder", type=pathlib.Path)
    parser.add_argument("--work", type=pathlib.Path, required=True)
    parser.add_argument("--epoch", type=int, required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--wine", required=True)
    parser.add_argument("--wineprefix", type=pathlib.Path, required=True)
    arguments = parser.parse_args()
    VERSION = arguments.version

    listed = check_sums(arguments.folder)
    shutil.rmtree(arguments.work, ignore_errors=True)
    arguments.work.mkdir(parents=True)
    folder = arguments.folder.resolve()

    def package(suffix):
        found = [name for name in listed if name.endswith(suffix)]
        check(len(found) == 1, "expected one %s package, found %s" % (suffix, found))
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
    for name, (texts, members) in documents.items():
        others = set().union(*(other_members for other, (_, other_members) in documents.items()
                               if other != name))
        check_documents(name, texts, members, others, renamed[name])
    if failures:
        raise SystemExit("packages: %d check(s) failed" % len(failures))
    print("packages: ok")


if __name__ == "__main__":
    main()
