// The operating-system layer: the serial port, sleeping, the elapsed-time
// clock and leaving the process. One implementation per platform lives
// beside this header (win32_*.cpp, posix_*.cpp); tests link a scripted
// stand-in in its place (tests/support/scripted_platform.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// An open serial port as the operating system knows it (a HANDLE on
// Windows, a file descriptor elsewhere), or no_port.
using PortHandle = std::intptr_t;
inline constexpr PortHandle no_port = -1;

// The port's read and write time-outs, in milliseconds, on every platform.
// A read returns when the bytes asked for have arrived, or once more than
// the interval passes after a byte without another, or after the total
// (constant plus multiplier per byte asked for); a write gives up after its
// total and reports what went out.
inline constexpr int read_interval_timeout_ms = 5;
inline constexpr int read_total_multiplier_ms = 2;
inline constexpr int read_total_constant_ms = 5;
inline constexpr int write_total_multiplier_ms = 10;
inline constexpr int write_total_constant_ms = 50;

// How long a read of count bytes waits when nothing arrives.
inline constexpr int read_total_timeout_ms(int count) {
    return read_total_constant_ms + read_total_multiplier_ms * count;
}

// Every device path starts with this prefix: on Windows the four characters
// \\.\ of its device namespace, before a COM port's name; elsewhere none, the
// path being the name as typed.
#if defined(_WIN32)
inline constexpr char device_path_prefix[] = "\\\\.\\";
inline constexpr int device_path_prefix_length = 4;
#else
inline constexpr char device_path_prefix[] = "";
inline constexpr int device_path_prefix_length = 0;
#endif

// The codes of LineSettings' parity and stop_bits, as a Windows DCB has them.
inline constexpr std::uint8_t parity_none = 0;
inline constexpr std::uint8_t parity_odd = 1;
inline constexpr std::uint8_t parity_even = 2;
inline constexpr std::uint8_t stop_bits_one = 0;
inline constexpr std::uint8_t stop_bits_two = 2;

// The four line settings that a CAN link sets on the adapter's port.
struct LineSettings {
    std::uint32_t baud_rate;
    std::uint8_t byte_size;
    std::uint8_t parity;     // parity_none, parity_odd or parity_even
    std::uint8_t stop_bits;  // stop_bits_one or stop_bits_two
};

// Whether a port's settings as read back are the ones written: a driver may
// accept a write and quietly keep another rate.
inline bool same_line_settings(const LineSettings& first, const LineSettings& second) {
    return first.baud_rate == second.baud_rate && first.byte_size == second.byte_size &&
           first.parity == second.parity && first.stop_bits == second.stop_bits;
}

// Opens the port named by device_path (the prefix and the port name)
// for exclusive, synchronous reading and writing. Returns no_port when
// it cannot be opened.
PortHandle platform_open_port(const char* device_path);

// Readies an open port for the run: puts its read and write time-outs into
// effect, turns flow control off (a port that keeps it is refused) and
// sets DTR and RTS; on POSIX also raw mode, since a terminal is not a raw
// byte pipe by default. The line settings stay as they were.
bool platform_configure_port(PortHandle port);

// Reads the port's line settings as they are now; zeros when it fails.
bool platform_read_line_settings(PortHandle port, LineSettings* settings);

// Sets the four line settings in one call: reads the port's full native
// record, writes it back with the four fields changed and nothing else,
// and reads the settings back, since a driver may accept a write and
// quietly keep another rate. True only when all three worked and the port
// took them. A record that cannot be read is written all the same, as
// zeros but for the four fields; the result is a failure then too.
bool platform_set_line_settings(PortHandle port, const LineSettings* settings);

// One synchronous write under the write time-out. Returns false when the
// call itself failed; *written tells how many bytes went out.
bool platform_write_port(PortHandle port, const unsigned char* bytes, int count, int* written);

// One synchronous read of at most count bytes under the read time-outs.
// Returns the number of bytes read; a failed read counts as zero bytes.
int platform_read_port(PortHandle port, unsigned char* destination, int count);

// Discards, without waiting, every byte that has arrived at the port and
// was not read yet.
void platform_discard_input(PortHandle port);

// Reads, without waiting, at most count of the bytes that have already
// arrived. Returns the number of bytes read; a failed read counts as zero.
int platform_read_waiting(PortHandle port, unsigned char* destination, int count);

// Why the last open failed, or whether the open port failed since.
enum class PortFailure {
    none,
    does_not_exist,     // no device by that name
    permission_denied,  // this user may not use it
    in_use,             // another program holds it
    stopped_working,    // it failed while open (unplugged?)
    not_a_terminal,     // it opened, as something that is no terminal
    other,
};

// Set by a failed open (its reason) and by a read or write that finds the
// open port gone (stopped_working); back to none when a port opens. A name
// that opens as something that is no terminal (POSIX: a regular file, a
// FIFO, /dev/null) gives its handle all the same, which the configure then
// refuses, and is reported as not_a_terminal.
PortFailure platform_port_failure();

// Whether a port refused for permission can be given to the user through a
// group (Linux: the device's own group, or one that a udev rule gives it).
#if defined(__linux__)
inline constexpr bool port_permission_by_group = true;
#else
inline constexpr bool port_permission_by_group = false;
#endif

// After an open refused for permission: the group that may use the device,
// the one that owns it when that group may read and write it and is not
// root's; "" when only its owner may, and always on Windows.
const char* platform_port_group();

// The open claims the port for the whole run, beyond its descriptor or
// handle (how: posix_claim.cpp, win32_claim.cpp). A reopen takes
// the port only when its name still leads to the claimed device or to one
// that nobody else claims. The claim is kept through the release before a
// reopen and given up by the last release and at every exit, so that no
// other run takes the port while its device restarts. An open refused by
// another's claim fails as in_use; then these name the claim (the lock
// file, the object) and the process that holds it (0 when the claim does
// not say), and otherwise give "" and 0.
const char* platform_port_claim();
long platform_port_claim_holder();

// What the last open that succeeded claimed the port with, when not the
// usual claim (the lock files; Windows: the named object). POSIX, where no
// lock file could be written: the utility's own lock alone, or else nothing
// beyond the open port itself.
enum class PortClaimKind { usual, own_lock_only, open_port_only };
struct PortClaimTaken {
    PortClaimKind kind;
    const char* own_lock_file;  // the file locked, or ""
};
PortClaimTaken platform_port_claim_taken();

// How a port is released: the three moments of a run that let go of it.
// How each layer acts on them is explained once, in its release
// (posix_release.cpp, win32_release.cpp).
enum class PortRelease {
    // For good, as the run found it: what the open changed is restored,
    // unless the port was reported gone (stopped_working), when it is only
    // closed; the claim is given up. Output that will not drain never holds
    // the close, and a release that the kernel still holds returns within a
    // fraction of a second, however the process's limits are set.
    last,
    // For a while in which the device restarts, to be opened again by the
    // same name: nothing is given back or written (the device may be going
    // away, and the reopen sets it all again). The claim stays, and the
    // reopen keeps what the first open found, for the last close to give
    // back.
    before_reopen,
    // For good after the request that restarts the device (the reset), as
    // the last release, but without what would send a request to the
    // device itself, which a device that is restarting may leave unanswered
    // for its driver's time-out.
    after_reset,
};

// Releases the port as told.
void platform_release_port(PortHandle port, PortRelease release);

// Files (posix_file.cpp and posix_file_stamp.cpp, win32_file.cpp and
// win32_file_stamp.cpp). The open is real in every build, the tests' too;
// the stamp and the read at an offset are the scripted stand-in's there.

enum class NamedFileKind {
    missing,      // cannot be looked up or opened
    folder,       // a folder is no file, although some platforms open one
    regular,      // opened
    not_regular,  // a FIFO, a device, a socket
};

// Looks up what the name is; a regular file is then opened for reading as
// bytes, and anything else but a folder too when open_any is set. The open
// never waits (a FIFO without a writer opens at once) and nothing is read.
// *file is the open file, or null.
NamedFileKind platform_open_named_file(const char* file_name, bool open_any, std::FILE** file);

// What the system says of an open file, to tell a change from none: its
// size, its modification time (to the nanosecond where the system keeps
// it, else to the second) and when its data or attributes last changed
// (its inode's change time on POSIX, FILE_BASIC_INFO's ChangeTime on
// Windows), in the system's own units: a time that no program can set
// back, as one can set back the modification time; 0 when the system does
// not say.
struct FileStatus {
    std::int64_t size;
    std::int64_t modified_ns;
    std::int64_t change_time;
};
enum class FileStatusRead {
    read,
    no_system_file,  // a stream of the program's own, with no file behind it
    failed,
};
FileStatusRead platform_file_status(std::FILE* file, FileStatus* status);

// Reads at most count bytes of an open file from offset on, leaving the
// file's own position (where the C runtime's reads of it go on) where it
// was. Returns the number of bytes read, 0 at the end of the file, -1 when
// the read fails.
int platform_read_file_at(std::FILE* file, std::int64_t offset, unsigned char* destination,
                          int count);

void platform_sleep_ms(int milliseconds);

// Elapsed milliseconds on a monotonic clock that also counts the time that
// the machine was suspended, counted from an arbitrary fixed point before
// the first call.
std::int64_t platform_clock_ms();

// Ends the process with the given status after standard output is flushed.
[[noreturn]] void platform_exit_process(int status);

// Sets the process up for a run, first thing: a standard descriptor that
// is closed is opened on the null device (so that a port opened later
// cannot take its place and receive the messages), writing to a standard
// output that nobody reads any more is not fatal, a standard output that
// is a pipe or a socket is written without waiting on its reader (by a
// thread of its own: what the descriptor shares with other processes stays
// as found), and an interrupt (SIGINT, SIGTERM, SIGHUP, SIGQUIT and every
// other signal whose default ends the process but for the crash signals,
// each unless the parent left it ignored; Ctrl-C, Ctrl-Break, closing the
// console) is noted instead of ending the process.
void platform_prepare_process();

// The longest message handed to platform_write_standard_output at once (a
// Linux pipe takes a write of up to this size all at once or not at all),
// and how long a pipe or a socket may hold the run up for one.
inline constexpr std::size_t standard_output_message_limit = 4096;
inline constexpr int standard_output_wait_ms = 100;

// Writes one message to standard output. A terminal (a console window), a
// file or a device is written as it always is, waiting as long as it takes
// (an operator who pauses a terminal pauses the run there). A pipe or a
// socket holds the run up no longer than standard_output_wait_ms: a
// message that cannot go by then is dropped, as for an output that nobody
// reads any more, and the messages after it are tried without waiting
// until one goes again. A message still on its way when the process ends
// is waited for within the same bound. After an interrupt a message waits
// only on an output that has room for it at once, and a write that the
// interrupt broke off is not tried again.
void platform_write_standard_output(const char* bytes, std::size_t length);

// Whether standard output is a pipe or a socket written as above.
bool platform_standard_output_is_pipe();

// True once an interrupt was noted.
bool platform_interrupt_requested();

// Sleeps like platform_sleep_ms, but returns early, within a few
// milliseconds, once an interrupt is noted.
void platform_sleep_unless_interrupted(int milliseconds);

// Holds off a stop from job control (Ctrl-Z, SIGTSTP) while a command goes
// out, so that it is never cut in two; a stop asked for meanwhile takes
// effect at platform_release_stop, and the run goes on when continued.
// Nothing on Windows, which has no such stop.
void platform_hold_stop();
void platform_release_stop();

// Ends the process as the noted interrupt would have ended it: on POSIX
// the signal raised again with its default action (a shell sees 130, 143,
// 129, 131 with a core for SIGQUIT, and so on), on Windows the status of an interrupted console
// program (STATUS_CONTROL_C_EXIT).
[[noreturn]] void platform_exit_interrupted();
