/*
 * Keeps one simulated serial port in a single file-wide record, either a pseudo-terminal or a
 * connected unix socket, behind one set of calls. One of the two openers has to succeed first,
 * because it sets the descriptor and the path that the rest work on. On a terminal, bytes travel
 * through the master, while flushing and flow control act on the slave held open here, and inotify
 * reports opens and closes by others. A socket has neither slave nor watch, so the calls that need
 * them take another route.
 */
#include "pseudo_terminal.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

struct PseudoTerminal {
    int master = -1;
    // Held open for the whole run: the terminal, and its raw settings, then
    // survive the utility's closing and reopening of the port.
    int slave = -1;
    // Stays -1 on a socket, which makes read_port_events return without events.
    int watch = -1;
    bool socket = false;
    // Set on a socket alone; a terminal is stalled by its own flow control instead.
    bool input_suspended = false;
    // On a socket this is the socket's path, so links made then point there.
    std::string slave_path;
    // Kept while the links are hidden, so that show_port_links knows what to make again.
    std::vector<std::string> links;
};
PseudoTerminal terminal;

// Reads errno, so it has to run before another call can overwrite it. The constant false lets a
// caller report and return in one statement.
bool fail(std::string* error, const char* what) {
    *error = std::string(what) + ": " + std::strerror(errno);
    return false;
}

// No echo, no line editing, no translation and no output processing: bytes
// pass unchanged both ways, as on a real USB serial device. The utility
// under Wine sets none of this itself.
bool make_raw(int descriptor) {
    termios settings = {};
    if (tcgetattr(descriptor, &settings) != 0) return false;
    settings.c_iflag = 0;
    settings.c_oflag = 0;
    settings.c_lflag = 0;
    // The size field is cleared because CS8 is then or-ed into it; with parity and the second stop
    // bit off, the result is 8N1.
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    return tcsetattr(descriptor, TCSANOW, &settings) == 0;
}

// False for a missing path or one that is no link, as readlink then fails. readlink adds no
// terminator, so its result gives the length.
bool link_points_here(const std::string& path) {
    std::array<char, 256> target = {};
    const ssize_t length = readlink(path.c_str(), target.data(), target.size() - 1);
    return length > 0 &&
           terminal.slave_path == std::string(target.data(), static_cast<std::size_t>(length));
}

}  // namespace

// A failure part-way leaves the descriptors opened so far in the record, where
// close_pseudo_terminal finds them.
bool open_pseudo_terminal(std::string* error) {
    terminal.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal.master < 0) return fail(error, "posix_openpt");
    // The slave can be opened only after the master has been granted and unlocked.
    if (grantpt(terminal.master) != 0) return fail(error, "grantpt");
    if (unlockpt(terminal.master) != 0) return fail(error, "unlockpt");
    std::array<char, 128> name = {};
    if (ptsname_r(terminal.master, name.data(), name.size()) != 0) return fail(error, "ptsname");
    terminal.slave_path = name.data();
    fcntl(terminal.master, F_SETFD, FD_CLOEXEC);
    // Without O_NONBLOCK a read with nothing waiting would block the caller instead of yielding 0.
    const int flags = fcntl(terminal.master, F_GETFL);
    if (flags < 0 || fcntl(terminal.master, F_SETFL, flags | O_NONBLOCK) != 0) {
        return fail(error, "fcntl");
    }
    terminal.slave = open(terminal.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal.slave < 0) return fail(error, "open slave");
    if (!make_raw(terminal.slave)) return fail(error, "raw mode");
    // Watched only after our own open, so every event is someone else's.
    terminal.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (terminal.watch < 0) return fail(error, "inotify_init1");
    // Both close masks are needed: a descriptor opened read-only reports IN_CLOSE_NOWRITE, a
    // writable one IN_CLOSE_WRITE.
    if (inotify_add_watch(terminal.watch, terminal.slave_path.c_str(),
                          IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        return fail(error, "inotify_add_watch");
    }
    return true;
}

bool open_socket_port(const std::string& path, std::string* error) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The terminating zero needs room too: with a 108-byte sun_path, 107 characters fit and 108
    // are refused.
    if (path.size() >= sizeof address.sun_path) {
        *error = "socket path too long: " + path;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    terminal.master = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (terminal.master < 0) return fail(error, "socket");
    // A local listener takes a connection at once, also without blocking.
    if (connect(terminal.master, reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
        0) {
        return fail(error, ("connect " + path).c_str());
    }
    terminal.socket = true;
    terminal.slave_path = path;
    return true;
}

bool port_is_socket() {
    return terminal.socket;
}

bool add_port_link(const std::string& path, std::string* error) {
    struct stat existing = {};
    // lstat looks at the link itself, so a dangling link still counts as a link and may be
    // replaced.
    if (lstat(path.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode)) {
        *error = path + " exists and is no symbolic link";
        return false;
    }
    // A link left by an earlier run is replaced in one step.
    const std::string temporary = path + ".new" + std::to_string(getpid());
    // symlink fails on an existing name, so a leftover from a process with the same id has to go
    // first.
    unlink(temporary.c_str());
    if (symlink(terminal.slave_path.c_str(), temporary.c_str()) != 0) {
        return fail(error, ("symlink " + temporary).c_str());
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        // The message is built before unlink, which could change errno.
        const bool result = fail(error, ("rename to " + path).c_str());
        unlink(temporary.c_str());
        return result;
    }
    terminal.links.push_back(path);
    return true;
}

const std::string& port_path() {
    return terminal.slave_path;
}

bool port_present() {
    return terminal.master >= 0;
}

int port_master_descriptor() {
    return terminal.master;
}

int port_watch_descriptor() {
    return terminal.watch;
}

bool port_input_suspended() {
    return terminal.input_suspended;
}

void read_port_events(std::vector<PortEvent>* events) {
    if (terminal.watch < 0) return;
    alignas(inotify_event) std::array<char, 4096> buffer = {};
    // Reads until the non-blocking descriptor has no more, so one call drains the queue.
    for (;;) {
        const ssize_t length = read(terminal.watch, buffer.data(), buffer.size());
        if (length <= 0) return;
        std::size_t offset = 0;
        while (offset + sizeof(inotify_event) <= static_cast<std::size_t>(length)) {
            inotify_event event = {};
            std::memcpy(&event, buffer.data() + offset, sizeof event);
            if ((event.mask & IN_Q_OVERFLOW) != 0) events->push_back(PortEvent::lost_track);
            if ((event.mask & IN_OPEN) != 0) events->push_back(PortEvent::opened);
            if ((event.mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0) {
                events->push_back(PortEvent::closed);
            }
            // Records vary in size: a name of `len` bytes may follow the header. With no name and
            // a 16-byte header, two events sit at offsets 0 and 16.
            offset += sizeof(inotify_event) + event.len;
        }
    }
}

long read_port_input(unsigned char* destination, std::size_t size) {
    if (terminal.input_suspended) return 0;
    const ssize_t count = read(terminal.master, destination, size);
    // Zero from a stream socket means end of file, unlike the 0 returned here for nothing waiting.
    if (count == 0 && terminal.socket) return -1;  // the emulator closed its end
    if (count >= 0) return count;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

// May take fewer bytes than offered; the caller has to keep the rest and offer it again.
long write_port_output(const char* bytes, std::size_t count) {
    const ssize_t written = write(terminal.master, bytes, count);
    if (written >= 0) return written;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

int discard_unread_output() {
    if (terminal.socket) return 0;  // the guest's driver discards its own input
    int waiting = 0;
    // Counted before the flush, which reports no count itself. What was sent to the master waits
    // in the slave's input queue, hence the slave descriptor and TCIFLUSH.
    if (ioctl(terminal.slave, FIONREAD, &waiting) != 0) waiting = 0;
    tcflush(terminal.slave, TCIFLUSH);
    return waiting;
}

bool suspend_port_output() {
    if (terminal.socket) {
        terminal.input_suspended = true;
        return true;
    }
    // Flow control belongs to the terminal, not to one descriptor, so stopping it through our
    // slave also stalls the utility's writes.
    return tcflow(terminal.slave, TCOOFF) == 0;
}

bool resume_port_output() {
    if (terminal.socket) {
        terminal.input_suspended = false;
        return true;
    }
    return tcflow(terminal.slave, TCOON) == 0;
}

void hide_port_links() {
    for (const std::string& link : terminal.links) {
        // A link that another run has since pointed elsewhere is left alone.
        if (link_points_here(link)) unlink(link.c_str());
    }
}

bool show_port_links(std::string* error) {
    std::vector<std::string> links;
    // add_port_link appends each path it makes to terminal.links, so the loop needs a list of its
    // own. A link that cannot be made again drops out of the record.
    links.swap(terminal.links);
    bool shown = true;
    // The call stands before `&&` so that a failure does not skip the remaining links; *error then
    // holds the last failure.
    for (const std::string& link : links) shown = add_port_link(link, error) && shown;
    return shown;
}

// The links go first, while the list still names them. Resetting the descriptors to -1 turns
// port_present false and lets a second call close nothing twice.
void close_pseudo_terminal() {
    hide_port_links();
    terminal.links.clear();
    if (terminal.watch >= 0) close(terminal.watch);
    if (terminal.master >= 0) close(terminal.master);
    if (terminal.slave >= 0) close(terminal.slave);
    terminal.watch = -1;
    terminal.master = -1;
    terminal.slave = -1;
}
