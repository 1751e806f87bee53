"""Checks the packages of one release folder (scripts/release.sh) as a
user receives them: the .deb unpacked into a scratch root, the .tar.gz and
the ZIP read member by member, and the installed programs run, the Windows
ones under Wine.

usage: check_packages.py FOLDER --work DIR --epoch SECONDS --version X.Y.Z
                         --wine WINE64 --wineprefix PREFIX

Prints one line per failed check and "packages: ok" when none failed;
exits 1 on any failure. Standard library only; run with /usr/bin/python3.
"""

import argparse
import gzip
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
# Windows package member -> the file of the repository it is made from.
WINDOWS_TEXTS = {
    "README.txt": "README.md",
    "LICENSE.txt": "LICENSE",
    "CHANGELOG.txt": "CHANGELOG.md",
    "operators-guide.txt": "docs/operators-guide.md",
    "adapter-notes.txt": "docs/adapter-notes.md",
    "regulator-settings.txt": "examples/regulator-settings.txt",
    "send-settings.bat": "packaging/windows/send-settings.bat",
}
# A COM port that the Wine prefix maps to no device (as in tests/process).
UNMAPPED_COM_PORT = "COM250"
REPOSITORY = pathlib.Path(__file__).resolve().parents[2]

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


def check_checker_help(name, status, output):
    check(status == 0, "%s -h: exit status %d, expected 0" % (name, status))
    check(b"zelvo_check" in output, "%s -h: no usage printed: %r" % (name, output[:300]))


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
    check(dpkg_field(package, "Version") == version, "deb: Version is not %s" % version)
    architecture = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                  text=True, check=True).stdout.strip()
    check(dpkg_field(package, "Architecture") == architecture, "deb: wrong Architecture")

    tar_stream = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(package)],
                                capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(tar_stream)) as data:
        check_owners_and_times("deb", data.getmembers(), epoch)

    subprocess.run(["dpkg-deb", "-x", str(package), str(root)], check=True)
    files = {str(path.relative_to(root)) for path in root.rglob("*") if not path.is_dir()}
    expected = {
        "usr/bin/Zelvo_transfer",
        MAN + "/zelvo_transfer.1.gz",
        MAN + "/Zelvo_transfer.1.gz",
        DOC + "/copyright",
        DOC + "/changelog.gz",
        DOC + "/examples/99-zelvo.rules",
        DOC + "/examples/regulator-settings.txt",
    }
    has_checker = (root / "usr/bin/zelvo_check").exists()
    if has_checker:
        expected.add(MAN + "/zelvo_check.1.gz")
    check(expected <= files, "deb: missing %s" % sorted(expected - files))
    for document in ("README.md", "operators-guide.md", "adapter-notes.md"):
        check(DOC + "/" + document in files or DOC + "/" + document + ".gz" in files,
              "deb: %s is not in %s" % (document, DOC))
    check(not (root / (MAN + "/zelvo_check.1.gz")).exists() or has_checker,
          "deb: the zelvo_check manual page without the program")
    check(b"License: Expat" in (root / DOC / "copyright").read_bytes(),
          "deb: the copyright file names no license")

    pages = sorted((root / MAN).glob("*.1.gz"))
    for page in pages:
        if page.is_symlink():
            check(page.resolve().parent == page.parent.resolve() and page.resolve().exists(),
                  "deb: %s links to nothing installed" % page.name)
            continue
        check_debian_gzip(page)
        lint = subprocess.run(["mandoc", "-Tlint", "-Wwarning"], input=gzip.decompress(
            page.read_bytes()), capture_output=True)
        check(lint.returncode == 0 and not lint.stdout.strip() and not lint.stderr.strip(),
              "deb: %s under mandoc -Tlint: %r" % (page.name, lint.stdout + lint.stderr))

    programs = ["Zelvo_transfer"] + (["zelvo_check"] if has_checker else [])
    for program in programs:
        check(elf_is_stripped(root / "usr/bin" / program), "deb: %s is not stripped" % program)
    status, output = run_captured([str(root / "usr/bin/Zelvo_transfer"), "-h"])
    check_help("installed Zelvo_transfer", status, output, version)
    if has_checker:
        status, output = run_captured([str(root / "usr/bin/zelvo_check"), "-h"])
        check_checker_help("installed zelvo_check", status, output)
    return has_checker


# ---------------------------------------------------------------------------
# The .tar.gz


def check_tgz(package, deb_root, epoch):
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
        check(set(files) == set(deb_files), "tar.gz and deb differ in their files: %s" %
              sorted(set(files) ^ set(deb_files)))
        for name in sorted(set(files) & set(deb_files)):
            member = files[name]
            if member.isfile():
                same = archive.extractfile(member).read() == deb_files[name].read_bytes()
                check(same, "tar.gz: %s differs from the deb's" % name)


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


def check_zip(package, unpacked, epoch, version, has_checker, wine, prefix):
    top = package.name[: -len(".zip")]
    stamp = time.gmtime(epoch - epoch % 2)[:6]
    with zipfile.ZipFile(package) as archive:
        infos = archive.infolist()
        names = [info.filename for info in infos]
        check(names == sorted(names, key=lambda name: name.encode()), "zip: members not sorted")
        check(all(info.date_time == stamp for info in infos), "zip: times not SOURCE_DATE_EPOCH")
        expected = {top + "/" + name for name in list(WINDOWS_TEXTS) + ["Zelvo_transfer.exe"]}
        if has_checker:
            expected.add(top + "/zelvo_check.exe")
        check(set(names) == expected, "zip: holds %s, expected %s" % (
            sorted(set(names) - expected), sorted(expected - set(names))))
        for name, source in WINDOWS_TEXTS.items():
            if top + "/" + name not in names:
                continue
            text = archive.read(top + "/" + name)
            lines = text.split(b"\r\n")
            check(not any(b"\n" in line or b"\r" in line for line in lines),
                  "zip: %s has line ends other than CR LF" % name)
            made_from = committed_file(source).replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
            check(text == made_from, "zip: %s is not %s with CR LF line ends" % (name, source))
        archive.extractall(unpacked)

    folder = unpacked / top
    programs = ["Zelvo_transfer.exe"] + (["zelvo_check.exe"] if has_checker else [])
    for program in programs:
        check_exe(program, (folder / program).read_bytes(), version, epoch)

    environment = wine_environment(prefix)
    absent = prefix / "dosdevices" / UNMAPPED_COM_PORT.lower()
    if os.path.lexists(absent):
        absent.unlink()
    status, output = run_captured([wine, "Zelvo_transfer.exe", "-h"], folder, environment, 600)
    check_help("Zelvo_transfer.exe under Wine", status, output, version)
    if has_checker:
        status, output = run_captured([wine, "zelvo_check.exe", "-h"], folder, environment)
        check_checker_help("zelvo_check.exe under Wine", status, output)

    # The batch file as shipped, with a port that does not exist: it must run
    # the utility, pass its status on, and say what the status means.
    batch = (folder / "send-settings.bat").read_bytes()
    check(b'set "PORT=COM3"\r\n' in batch, "send-settings.bat: no PORT line to set")
    (folder / "send-settings.bat").write_bytes(
        batch.replace(b'set "PORT=COM3"', ('set "PORT=%s"' % UNMAPPED_COM_PORT).encode()))
    status, output = run_captured([wine, "cmd", "/c", "send-settings.bat"], folder, environment)
    check(status == 10 and b"Exit status 10: the COM port cannot be opened" in output,
          "send-settings.bat under Wine: status %d, output %r" % (status, output[-400:]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder", type=pathlib.Path)
    parser.add_argument("--work", type=pathlib.Path, required=True)
    parser.add_argument("--epoch", type=int, required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--wine", required=True)
    parser.add_argument("--wineprefix", type=pathlib.Path, required=True)
    arguments = parser.parse_args()

    listed = check_sums(arguments.folder)
    shutil.rmtree(arguments.work, ignore_errors=True)
    arguments.work.mkdir(parents=True)

    def package(suffix):
        found = [name for name in listed if name.endswith(suffix)]
        check(len(found) == 1, "expected one %s package, found %s" % (suffix, found))
        return arguments.folder / found[0] if len(found) == 1 else None

    deb, tgz, windows = package(".deb"), package(".tar.gz"), package(".zip")
    has_checker = False
    deb_root = arguments.work / "deb-root"
    if deb:
        has_checker = check_deb(deb, deb_root, arguments.epoch, arguments.version)
    if tgz and deb:
        check_tgz(tgz, deb_root, arguments.epoch)
    if windows:
        check_zip(windows, arguments.work / "zip", arguments.epoch, arguments.version,
                  has_checker, arguments.wine, arguments.wineprefix.resolve())
    print("zelvo_check: %s" % ("packaged and checked" if has_checker else "not built yet"))
    if failures:
        raise SystemExit("packages: %d check(s) failed" % len(failures))
    print("packages: ok")


if __name__ == "__main__":
    main()
