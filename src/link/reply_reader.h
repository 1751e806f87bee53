// Hands the regulator's reply bytes out one at a time, on either link.
//
// The bytes being handed out sit in `payload`. On USB each read of the port
// asks for `usb_reply_read_size` bytes and they become the payload as they
// came. On CAN the port is read into `frame_buffer` (`frame_buffer_size`
// bytes, appended behind the `frame_fill` bytes already held) and searched for a reply frame; the
// first frame that passes the checks becomes the payload, data bytes only.
//
// A nonzero `scan_position` says that the held bytes from there on were
// not searched yet (they came behind a frame in the same read): the next
// search begins there without reading the port first, so no frame of a
// burst is held back. With `scan_position` 0 the port is read before the
// search. Between calls the reader keeps at the front of the buffer only
// what may still become a frame: a short tail, or a candidate whose end
// has not arrived; every byte that can no longer begin a frame is dropped.
#pragma once

#include <cstdint>

// The next reply byte as a signed 8-bit value widened to int, or -1 when
// no byte is available at the moment (a received 0xFF also gives -1).
int read_reply_byte();

// The same, but a read of the port takes only the bytes that have already
// arrived, without waiting.
int read_waiting_reply_byte();

// How many bytes the reads of the port brought since the last discard.
std::int64_t reply_bytes_received();

// True when the next call hands out a byte already read, or searches bytes
// already read, without reading the port.
bool reply_byte_held();

// Forgets every reply byte held and discards, without waiting, every byte
// already waiting in the port.
void discard_pending_replies();

// What waits in the port is read without waiting no further than this many
// bytes at once, at the adapter's rate what arrives in less than one CAN read's
// time-out, so that a port that keeps delivering cannot hold the run.
inline constexpr std::int64_t waiting_read_limit = 16384;

// The same, but what waits is read first: true when a reply (on CAN a good
// reply frame) was among it or among what the reader held or handed out
// since the last discard.
bool discard_pending_replies_noting_any();

// Until the clock reaches until_ms (or the next discard), the bytes that
// reads of the port bring are marked early: they arrived before then. 0
// marks none.
void mark_replies_early_until(std::int64_t until_ms);

// Whether the byte last handed out came whole with reads marked early.
bool reply_byte_early();
