#!/usr/bin/env python3
"""Writes the seed inputs of reply_reader_fuzz into corpus/ and those of
command_file_fuzz into command_file_corpus/.

Layout of an input: see the head of each target's source. Run from any
folder; the files are rewritten in place.
"""

from pathlib import Path

USB, CAN, ROUND_TRIP = 0x00, 0x01, 0x02


def frame(data, sender=0x01, identifier=(0xF0, 0x7E, 0x1D), type_byte=None, end=0x55):
    data = bytes(data)
    if type_byte is None:
        type_byte = 0xE0 + len(data)
    return bytes([0xAA, type_byte, sender, *identifier]) + data + bytes([end])


def reads(run, *pieces):
    out = bytearray([run])
    for piece in pieces:
        out.append(len(piece))
        out += piece
    return bytes(out)


AOK = frame(b"AOK", sender=0x00)

SEEDS = {
    "can_frame_one_read": reads(CAN, AOK),
    "can_frame_other_sender": reads(CAN, frame(b"AOK", sender=0x42)),
    "can_frame_split_short_tail": reads(CAN, AOK[:3], AOK[3:]),
    "can_frame_split_after_header": reads(CAN, b"\x01\x02\x03" + AOK[:4], b"", AOK[4:]),
    "can_two_frames_one_read": reads(CAN, AOK + frame(b"\r\n!"), b"", b"\x00"),
    "can_garbage_then_frame": reads(CAN, bytes(range(0x10, 0x24)) + AOK),
    "can_rejected_then_good": reads(
        CAN,
        frame(b"AOK", identifier=(0x11, 0x7E, 0x1D))
        + frame(b"AOK", type_byte=0xC3)
        + frame(b"AOK", end=0x54)
        + AOK,
    ),
    "can_sent_identifier": reads(CAN, frame(b"AOK", sender=0xF0, identifier=(0xFF, 0x7E, 0x1D))),
    "can_short_tail_only": reads(CAN, AOK[:4]),
    "can_empty_frame": reads(CAN, frame(b""), AOK),
    "can_twelve_data_bytes": reads(CAN, frame(bytes(range(0x41, 0x4D)))),
    "can_nibble_15_around_frame": reads(
        CAN, frame(b"\xAA\xE1\x00\xF0\x7E\x1D\x5A\x55" + b"-" * 7, type_byte=0xEF)
    ),
    "can_data_ff_aa_55": reads(CAN, frame(b"\x41\xFF\xAA\x55")),
    "can_full_buffer": reads(CAN, b"".join(frame(bytes([0x30 + k]) * 3) for k in range(16))),
    "usb_reply": reads(USB, b"AOK\r\n"),
    "usb_twelve_bytes": reads(USB, b"AOK\r\nAOK\r\nAO", b"", b"K"),
    "round_trip_reset": bytes([ROUND_TRIP, 5]) + b"$RBT:@" + bytes([0x01]),
    "round_trip_split_garbage": bytes([ROUND_TRIP, 18])
    + b"$SET:U\xAA\xFF=1234567890"
    + bytes([0x7F, 3, 1, 2, 3, 0, 2, 0x55, 0x66, 4, 9, 8, 7, 6, 3, 0, 5, 11, 2, 40]),
}


# command_file_fuzz
QUIET, VERBOSE = 0x00, 0x01
UNCHANGED, CUT_SHORT, GROWN = 0x00, 0x02, 0x04


def seed(content, flags=QUIET, change_at=0, change_size=0, pieces=(255,)):
    return bytes([flags, change_at, change_size, len(pieces) - 1, *pieces]) + content


SETTINGS = (b"# Workshop van\r\n$CHG:14.4,13.6\r\n\r\n  $LOG:1\r\n"
            b"$NAM:Workshop van, rear bay\r\nnotes\r\n$CHG14.4\r\n")

COMMAND_FILE_SEEDS = {
    "settings_crlf": seed(SETTINGS, VERBOSE, pieces=(7, 1, 30)),
    "settings_lf_one_byte_reads": seed(SETTINGS.replace(b"\r\n", b"\n"), pieces=(1,)),
    "last_line_without_end": seed(b"$ABC:1\n$DEF:2", pieces=(3, 9)),
    "byte_order_mark": seed(b"\xef\xbb\xbf$ABC:1\n", pieces=(1, 2)),
    "ctrl_z_at_end": seed(b"$ABC:1\r\n$DEF:2\r\n\x1a"),
    "ctrl_z_inside": seed(b"# old\x1a\n$ABC:1\n"),
    "cr_only_line_ends": seed(b"# settings\r$ABC:1\r$DEF:2\r"),
    "nul_byte": seed(b"$ABC:1\n$DEF:\x002\n"),
    "utf16": seed("$ABC:1\r\n".encode("utf-16")),
    "command_199": seed(b"$LNG:" + b"x" * 194 + b"\n$ABC:1\n", pieces=(64, 100)),
    "command_200": seed(b"$LNG:" + b"x" * 195 + b"\n"),
    "control_bytes_echoed": seed(b"$NAM:\x1b[2J\tvan\x7f\n", VERBOSE),
    "cut_short_inside_a_line": seed(b"$ABC:1\n$DEF:22\n$GHI:3\n", CUT_SHORT, 1, 9, (8,)),
    "grown_behind_last_line": seed(b"$ABC:1\n$DEF:2", GROWN, 1, 7, (7,)),
}



def main():
    here = Path(__file__).resolve().parent
    for folder, seeds in (("corpus", SEEDS), ("command_file_corpus", COMMAND_FILE_SEEDS)):
        corpus = here / folder
        corpus.mkdir(exist_ok=True)
        for name, content in seeds.items():
            (corpus / name).write_bytes(content)


if __name__ == "__main__":
    main()
