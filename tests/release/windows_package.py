"""The checks of the Windows ZIP for check_packages.py: its members, the
version resource of each program, and the programs run under Wine.
"""

import re
import os
import shutil
import struct
import time
import zipfile

import release_checks
from release_checks import (HELPERS, UNMAPPED_COM_PORT, WINDOWS_TEXTS, check, check_help,
                            check_helper, committed_file, run_captured)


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
    # The program's version, and the package's that it came in.
    for field, expected in (("FileVersion", version),
                            ("ProductVersion", release_checks.PACKAGE_VERSION)):
        check(strings.get(field) == expected, "%s: %s is %r, not %r" % (
            name, field, strings.get(field), expected))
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
    # The guide as Notepad shows it: no link within itself to follow, no
    # line that runs off the window, no manual page, which Windows lacks.
    guide = texts.get("operators-guide.txt", b"")
    long_lines = [line for line in guide.split(b"\r\n") if len(line) > 100]
    check(not long_lines, "zip: operators-guide.txt has %d lines over 100 characters: %r"
          % (len(long_lines), long_lines[:1]))
    check(b"](#" not in guide, "zip: operators-guide.txt links to its own headings")
    manual = re.findall(rb"\bman [a-z_]+|[a-z_]+\(1\)|manual page", guide)
    check(not manual, "zip: operators-guide.txt names manual pages: %r" % manual[:3])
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
