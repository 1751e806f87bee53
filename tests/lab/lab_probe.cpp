// The field lab's helper inside the virtual machine: runs the utility and
// watches it, and looks at a port's state through the driver's own calls.
// Every answer is one console line that starts with "@@", so that the host
// can pick it out of the kernel's messages.
//
//   lab_probe run [--port DEV] [--trace] [--user ID] [--sigpending N] [--console]
//                 PROGRAM ARGUMENT...
//       runs PROGRAM with standard input on /dev/null (its status, its time
//       and its processor time, user and system, reported), its output kept
//       apart (--console: its output on the console, as an operator sees
//       it, and not kept); console lines "sample" (the port's state now) and "int"
//       (SIGINT to the program) are acted on while it runs; --trace records
//       the program's system calls with the kernel's tracer; --user runs it
//       as that user and group, without the superuser's privileges;
//       --sigpending sets its RLIMIT_SIGPENDING (0: no POSIX timer); a line
//       "sh COMMAND" runs COMMAND with the shell in the background, its
//       start reported as "@@SH MS" (ms into the run).
//   lab_probe sample DEV        the port's state: modem lines, handshake,
//                               speed, serial flags
//   lab_probe wait DEV present|gone MS
//   lab_probe fill DEV          stalls the port's output: see fill_port
//   lab_probe relay DEV CHANNEL copies bytes both ways between the
//                               terminal DEV, in raw mode, and CHANNEL,
//                               until CHANNEL hangs up or a signal ends it
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

long long now_ms() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

void pause_ms(int milliseconds) {
    timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

bool exists(const char* path) {
    struct stat status = {};
    return stat(path, &status) == 0;
}

unsigned speed_of(speed_t speed) {
    static const struct {
        speed_t code;
        unsigned baud;
    } speeds[] = {{B0, 0},
                  {B1200, 1200},
                  {B2400, 2400},
                  {B4800, 4800},
                  {B9600, 9600},
                  {B19200, 19200},
                  {B38400, 38400},
                  {B57600, 57600},
                  {B115200, 115200},
                  {B230400, 230400},
                  {B460800, 460800},
                  {B921600, 921600},
                  {B1000000, 1000000},
                  {B2000000, 2000000},
                  {B3000000, 3000000}};
    for (const auto& entry : speeds) {
        if (entry.code == speed) return entry.baud;
    }
    return 1;
}

// One line: what a program that opens the port sees of it. Opening it as a
// second holder changes nothing; the superuser passes TIOCEXCL.
void print_sample(const char* device) {
    const int port = open(device, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (port < 0) {
        std::printf("@@SAMPLE error=%d\n", errno);
        return;
    }
    int lines = 0;
    const bool have_lines = ioctl(port, TIOCMGET, &lines) == 0;
    termios settings = {};
    const bool have_settings = tcgetattr(port, &settings) == 0;
    serial_struct serial = {};
    const bool have_serial = ioctl(port, TIOCGSERIAL, &serial) == 0;
    int queued = 0;
    ioctl(port, TIOCOUTQ, &queued);
    close(port);
    std::printf("@@SAMPLE");
    if (have_lines) {
        std::printf(" dtr=%d rts=%d", (lines & TIOCM_DTR) != 0, (lines & TIOCM_RTS) != 0);
    }
    if (have_settings) {
        std::printf(" crtscts=%d ixon=%d ixoff=%d hupcl=%d speed=%u",
                    (settings.c_cflag & CRTSCTS) != 0, (settings.c_iflag & IXON) != 0,
                    (settings.c_iflag & IXOFF) != 0, (settings.c_cflag & HUPCL) != 0,
                    speed_of(cfgetospeed(&settings)));
    }
    if (have_serial) {
        std::printf(" low_latency=%d serial_flags=0x%x closing_wait=%u",
                    (serial.flags & ASYNC_LOW_LATENCY) != 0, static_cast<unsigned>(serial.flags),
                    static_cast<unsigned>(serial.closing_wait));
    }
    std::printf(" queued=%d\n", queued);
}

void print_hex(const char* tag, const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    std::printf("@@%s ", tag);
    if (file != nullptr) {
        int byte = 0;
        while ((byte = std::fgetc(file)) != EOF) std::printf("%02x", byte);
        std::fclose(file);
    }
    std::printf("\n");
}

bool write_text(const char* path, const char* text) {
    const int file = open(path, O_WRONLY | O_TRUNC);
    if (file < 0) return false;
    const bool written =
        write(file, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    close(file);
    return written;
}

constexpr const char* tracing = "/sys/kernel/tracing";

bool start_trace(pid_t child) {
    const std::string root = tracing;
    if (!exists((root + "/events/raw_syscalls").c_str())) return false;
    write_text((root + "/tracing_on").c_str(), "0");
    write_text((root + "/trace").c_str(), "");
    write_text((root + "/buffer_size_kb").c_str(), "4096");
    const std::string filter = "common_pid == " + std::to_string(child);
    return write_text((root + "/events/raw_syscalls/filter").c_str(), filter.c_str()) &&
           write_text((root + "/events/raw_syscalls/enable").c_str(), "1") &&
           write_text((root + "/tracing_on").c_str(), "1");
}

// The traced calls, one line each: "@@SC START_MS DURATION_MS NR A0 A1 A2 = RESULT",
// the times in ms on the tracer's clock, to three decimals.
void print_trace() {
    const std::string root = tracing;
    write_text((root + "/tracing_on").c_str(), "0");
    write_text((root + "/events/raw_syscalls/enable").c_str(), "0");
    std::FILE* trace = std::fopen((root + "/trace").c_str(), "r");
    if (trace == nullptr) return;
    char line[512];
    double entered = 0;
    long number = -1;
    char arguments[160] = "";
    while (std::fgets(line, sizeof line, trace) != nullptr) {
        if (line[0] == '#') continue;
        const char* colon = std::strstr(line, ": sys_");
        if (colon == nullptr) continue;
        // The time stamp is the field before ": sys_".
        const char* stamp = colon;
        while (stamp > line && stamp[-1] != ' ') --stamp;
        const double seconds = std::strtod(stamp, nullptr);
        long call = 0;
        if (std::sscanf(colon, ": sys_enter: NR %ld (%159[^)])", &call, arguments) == 2) {
            // A call that never returned (exit_group) has no duration.
            if (number >= 0)
                std::printf("@@SC %.3f -1 %ld %s = 0\n", entered * 1000, number, arguments);
            entered = seconds;
            number = call;
        } else {
            long result = 0;
            if (std::sscanf(colon, ": sys_exit: NR %ld = %ld", &call, &result) == 2 &&
                call == number) {
                std::printf("@@SC %.3f %.3f %ld %s = %ld\n", entered * 1000,
                            (seconds - entered) * 1000, call, arguments, result);
                number = -1;
            }
        }
    }
    if (number >= 0) std::printf("@@SC %.3f -1 %ld %s = 0\n", entered * 1000, number, arguments);
    std::fclose(trace);
}

struct RunOptions {
    const char* port = nullptr;
    bool trace = false;
    int user = -1;
    long sigpending = -1;
    bool output_on_console = false;
};

double milliseconds_of(const timeval& time) {
    return static_cast<double>(time.tv_sec) * 1000.0 + static_cast<double>(time.tv_usec) / 1000.0;
}

int run_program(const RunOptions& options, char** program) {
    int release[2];
    if (pipe(release) != 0) return 1;
    const long long started = now_ms();
    const pid_t child = fork();
    if (child == 0) {
        close(release[1]);
        char go = 0;
        if (read(release[0], &go, 1) != 1) _exit(126);
        close(release[0]);
        const int input = open("/dev/null", O_RDONLY);
        const int errors = open("/tmp/stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(input, 0);
        if (!options.output_on_console) {
            dup2(open("/tmp/stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        }
        dup2(errors, 2);
        if (options.sigpending >= 0) {
            rlimit limit = {};
            getrlimit(RLIMIT_SIGPENDING, &limit);
            limit.rlim_cur = static_cast<rlim_t>(options.sigpending);
            if (setrlimit(RLIMIT_SIGPENDING, &limit) != 0) _exit(124);
        }
        if (options.user >= 0) {
            const auto id = static_cast<uid_t>(options.user);
            if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(125);
        }
        execv(program[0], program);
        _exit(127);
    }
    close(release[0]);
    const bool traced = options.trace && start_trace(child);
    if (options.trace && !traced) std::printf("@@NOTRACE\n");
    std::printf("@@STARTED %lld\n", now_ms());
    std::fflush(stdout);
    if (write(release[1], "g", 1) != 1) return 1;
    close(release[1]);

    int status = 0;
    rusage usage = {};
    std::string command;
    for (;;) {
        if (wait4(child, &status, WNOHANG, &usage) == child) break;
        pollfd console = {0, POLLIN, 0};
        if (poll(&console, 1, 10) <= 0 || (console.revents & POLLIN) == 0) continue;
        char byte = 0;
        while (read(0, &byte, 1) == 1 && byte != '\n') command.push_back(byte);
        if (!command.empty() && command.back() == '\r') command.pop_back();
        if (command == "int") {
            kill(child, SIGINT);
            std::printf("@@SIGNALLED %lld\n", now_ms() - started);
        } else if (command == "sample" && options.port != nullptr) {
            print_sample(options.port);
        } else if (command.rfind("sh ", 0) == 0) {
            std::printf("@@SH %lld\n", now_ms() - started);
            std::fflush(stdout);
            if (fork() == 0) {
                const int none = open("/dev/null", O_RDONLY);  // the console is the host's
                dup2(none, 0);
                execl("/bin/sh", "sh", "-c", command.c_str() + 3, static_cast<char*>(nullptr));
                _exit(127);
            }
        }
        std::fflush(stdout);
        command.clear();
    }
    const long long elapsed = now_ms() - started;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (traced) print_trace();
    std::printf("@@EXIT %d %lld\n", code, elapsed);
    std::printf("@@CPU %.3f %.3f\n", milliseconds_of(usage.ru_utime),
                milliseconds_of(usage.ru_stime));
    if (!options.output_on_console) print_hex("STDOUT", "/tmp/stdout");
    print_hex("STDERR", "/tmp/stderr");
    return 0;
}

int wait_for(const char* device, bool present, int limit_ms) {
    const long long deadline = now_ms() + limit_ms;
    while (exists(device) != present) {
        if (now_ms() > deadline) {
            std::printf("@@WAIT timeout\n");
            return 1;
        }
        pause_ms(10);
    }
    std::printf("@@WAIT ok\n");
    return 0;
}

// Raw bytes both ways, and no modem lines to wait for.
void make_raw_and_local(int terminal) {
    termios settings = {};
    tcgetattr(terminal, &settings);
    cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL;
    tcsetattr(terminal, TCSANOW, &settings);
}

// Leaves the port's line stalled with nothing queued in the guest: once the
// host's peer has stopped reading (the host says "go" on the console),
// bytes are written until they stop leaving, and those still queued are
// discarded. The emulated UART then holds what it could not send, and takes
// nothing more until the peer reads again.
int fill_port(const char* device) {
    const int port = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (port < 0) {
        std::printf("@@FILLED error=%d\n", errno);
        return 1;
    }
    make_raw_and_local(port);
    static const char marker[] = "$LAB:stall";
    if (write(port, marker, sizeof marker - 1) < 0) return 1;
    std::printf("@@MARKED\n");
    std::fflush(stdout);
    char byte = 0;
    while (read(0, &byte, 1) == 1 && byte != '\n') {
    }
    std::vector<char> filler(2048, 'x');
    const ssize_t written = write(port, filler.data(), filler.size());
    int queued = -1;
    int previous = -2;
    const long long deadline = now_ms() + 20000;
    // Stalled: the queue holds bytes and did not move for a fifth of a second.
    while (now_ms() < deadline) {
        previous = queued;
        pause_ms(200);
        if (ioctl(port, TIOCOUTQ, &queued) != 0) break;
        if (queued > 0 && queued == previous) break;
    }
    tcflush(port, TCOFLUSH);
    close(port);
    std::printf("@@FILLED written=%zd stalled_queue=%d\n", written, queued);
    return queued > 0 && queued == previous ? 0 : 1;
}

// Writes all of it, waiting as long as it takes.
bool write_whole(int descriptor, const char* bytes, ssize_t count) {
    while (count > 0) {
        const ssize_t written = write(descriptor, bytes, static_cast<std::size_t>(count));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        count -= written;
    }
    return true;
}

// The regulator's side of the CDC ACM device: its terminal (the gadget's
// ttyGS0, whose default settings echo) and the channel to the host's
// simulator. Once both are open, /tmp/relay.ready is made.
int relay(const char* device_path, const char* channel_path) {
    const int device = open(device_path, O_RDWR | O_NOCTTY);
    const int channel = open(channel_path, O_RDWR | O_NOCTTY);
    if (device < 0 || channel < 0) {
        std::printf("@@RELAY error=%d\n", errno);
        return 1;
    }
    make_raw_and_local(device);
    const int ready = open("/tmp/relay.ready", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (ready >= 0) close(ready);
    char buffer[4096];
    for (;;) {
        pollfd watched[2] = {{device, POLLIN, 0}, {channel, POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if ((watched[1].revents & POLLIN) != 0) {
            const ssize_t count = read(channel, buffer, sizeof buffer);
            if (count <= 0 || !write_whole(device, buffer, count)) break;
        } else if ((watched[1].revents & (POLLHUP | POLLERR)) != 0) {
            break;
        }
        if ((watched[0].revents & POLLIN) != 0) {
            const ssize_t count = read(device, buffer, sizeof buffer);
            if (count > 0 && !write_whole(channel, buffer, count)) break;
        }
    }
    close(device);
    close(channel);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 3 && std::strcmp(argv[1], "run") == 0) {
        RunOptions options;
        int index = 2;
        for (; index < argc && argv[index][0] == '-'; ++index) {
            if (std::strcmp(argv[index], "--port") == 0 && index + 1 < argc) {
                options.port = argv[++index];
            } else if (std::strcmp(argv[index], "--trace") == 0) {
                options.trace = true;
            } else if (std::strcmp(argv[index], "--user") == 0 && index + 1 < argc) {
                options.user = std::atoi(argv[++index]);
            } else if (std::strcmp(argv[index], "--sigpending") == 0 && index + 1 < argc) {
                options.sigpending = std::atol(argv[++index]);
            } else if (std::strcmp(argv[index], "--console") == 0) {
                options.output_on_console = true;
            }
        }
        if (index >= argc) return 2;
        return run_program(options, argv + index);
    }
    if (argc == 3 && std::strcmp(argv[1], "sample") == 0) {
        print_sample(argv[2]);
        return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "wait") == 0) {
        return wait_for(argv[2], std::strcmp(argv[3], "present") == 0, std::atoi(argv[4]));
    }
    if (argc == 3 && std::strcmp(argv[1], "fill") == 0) return fill_port(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "relay") == 0) return relay(argv[2], argv[3]);
    std::fprintf(stderr, "usage: lab_probe run|sample|wait|fill|relay ...\n");
    return 2;
}
