"""Writes a .tar.gz or a .zip of a folder that depends on nothing but the
folder's names, contents and execute bits: members sorted by name, one
fixed time (SOURCE_DATE_EPOCH), owner and group root (0), modes 0755 or
0644, no compressor time stamp or file name.

CPack's TGZ and ZIP generators take the member order from the file
system and the owner from the files, so cmake/reproducible_archive.cmake
has this script write those two packages again from CPack's staging folder.

usage: reproducible_archive.py FORMAT OUTPUT FOLDER TOP [FILE...]
  FORMAT  tar.gz or zip
  OUTPUT  the archive to write (replaced)
  FOLDER  the folder whose contents go in
  TOP     the folder name that every member is placed under
  FILE    a file placed directly under TOP as well, by its own name

Standard library only.
"""

import gzip
import io
import os
import sys
import tarfile
import time
import zipfile

# The earliest time a ZIP member can carry (MS-DOS dates start in 1980).
ZIP_EARLIEST = 315532800


def source_date_epoch():
    value = os.environ.get("SOURCE_DATE_EPOCH")
    return int(value) if value else int(time.time())


def members(folder, extra_files=()):
    """(relative path, absolute path) of everything under folder and of the
    extra files (at the top, by their names), sorted by the relative path's
    bytes, each folder before its contents."""
    found = [(os.path.basename(path), path) for path in extra_files]
    for current, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(current, name)
            found.append((os.path.relpath(path, folder).replace(os.sep, "/"), path))
        folders.sort()
    found.sort(key=lambda member: member[0].encode("utf-8"))
    return found


def normal_mode(path):
    if os.path.isdir(path):
        return 0o755
    return 0o755 if os.stat(path).st_mode & 0o100 else 0o644


def write_tar_gz(output, folder, top, epoch, extra_files):
    with open(output, "wb") as raw, \
            gzip.GzipFile(filename="", mode="wb", compresslevel=9, mtime=0, fileobj=raw) as packed, \
            tarfile.open(fileobj=packed, mode="w", format=tarfile.PAX_FORMAT) as archive:
        entries = [(top, folder)] + [(top + "/" + name, path)
                                  for name, path in members(folder, extra_files)]
        for name, path in entries:
            info = tarfile.TarInfo(name)
            info.mtime = epoch
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            if os.path.islink(path):
                info.type = tarfile.SYMTYPE
                info.linkname = os.readlink(path)
                info.mode = 0o777
                archive.addfile(info)
            elif os.path.isdir(path):
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                archive.addfile(info)
            else:
                info.mode = normal_mode(path)
                with open(path, "rb") as content:
                    data = content.read()
                info.size = len(data)
                archive.addfile(info, io.BytesIO(data))


def write_zip(output, folder, top, epoch, extra_files):
    stamp = time.gmtime(max(epoch, ZIP_EARLIEST))[:6]
    with zipfile.ZipFile(output, "w") as archive:
        for name, path in members(folder, extra_files):
            if os.path.islink(path):
                sys.exit("reproducible_archive.py: a ZIP holds no symbolic link: %s" % name)
            if os.path.isdir(path):
                continue
            info = zipfile.ZipInfo(top + "/" + name, date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # Unix, so that the mode below is read
            info.external_attr = (0o100000 | normal_mode(path)) << 16
            with open(path, "rb") as content:
                archive.writestr(info, content.read(), compresslevel=9)


def main():
    if len(sys.argv) < 5 or sys.argv[1] not in ("tar.gz", "zip"):
        sys.exit(__doc__)
    archive_format, output, folder, top = sys.argv[1:5]
    writer = write_zip if archive_format == "zip" else write_tar_gz
    writer(output + ".part", folder, top, source_date_epoch(), sys.argv[5:])
    os.replace(output + ".part", output)


if __name__ == "__main__":
    main()
