/*
 * The least that a sender of this design does on a USB link, as the
 * yardstick of the utility's processor time: it opens the port in raw
 * mode, writes each command in one write, then reads 9 bytes at a time
 * under the port's time-outs (5 ms between bytes, 5 ms + 2 ms per byte
 * asked in all) until "AOK" has come. Nothing else: no lock, no line
 * settings, no messages, no restoring of the port at the end.
 *
 *     zelvo_bare_sender PORT FILE
 *
 * Like the utility it sends the listening check "$FRM:C@" first and the
 * reset request "$RBT:@" last (not awaited). Every non-empty line of FILE
 * is a command. Exit status 0 when every command was acknowledged, 4 when
 * one was not within 5 s, 6 when the listening check was not, 2 when the
 * port or the file would not open.
 */
// ppoll and memmem are GNU extensions.
#define _GNU_SOURCE  // NOLINT(bugprone-reserved-identifier)
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

enum {
    reply_read_size = 9,
    read_interval_ms = 5,
    read_total_constant_ms = 5,
    read_total_multiplier_ms = 2,
    acknowledgement_wait_ms = 5000,
    longest_line = 512,
    exit_ok = 0,
    exit_bad_call = 2,
    exit_not_acknowledged = 4,
    exit_not_listening = 6,
};

static long long monotonic_us(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

/* Whether input is there before the deadline. */
static int wait_input(int port, long long deadline_us) {
    const long long left = deadline_us - monotonic_us();
    if (left <= 0) return 0;
    struct pollfd watched = {port, POLLIN, 0};
    const struct timespec limit = {(time_t)(left / 1000000), (long)(left % 1000000) * 1000};
    return ppoll(&watched, 1, &limit, NULL) > 0;
}

/* One read of up to 9 bytes, ended as the port's time-outs end it; -1
 * when the port failed. */
static int read_reply_bytes(int port, char* bytes) {
    const long long total_deadline =
        monotonic_us() +
        (long long)(read_total_constant_ms + read_total_multiplier_ms * reply_read_size) * 1000;
    long long deadline = total_deadline;
    int received = 0;
    while (received < reply_read_size && wait_input(port, deadline)) {
        const ssize_t got = read(port, bytes + received, (size_t)(reply_read_size - received));
        if (got <= 0) return -1;
        received += (int)got;
        const long long interval_deadline = monotonic_us() + (long long)read_interval_ms * 1000;
        deadline = interval_deadline < total_deadline ? interval_deadline : total_deadline;
    }
    return received;
}

/* Reads until "AOK" has come, at most 5 s; the last two bytes of a read
 * are kept for an "AOK" split across reads. */
static int acknowledged(int port) {
    char seen[2 + reply_read_size];
    int kept = 0;
    const long long give_up = monotonic_us() + (long long)acknowledgement_wait_ms * 1000;
    while (monotonic_us() < give_up) {
        const int got = read_reply_bytes(port, seen + kept);
        if (got < 0) return 0;
        const int held = kept + got;
        if (memmem(seen, (size_t)held, "AOK", 3) != NULL) return 1;
        kept = held < 2 ? held : 2;
        for (int index = 0; index < kept; ++index) seen[index] = seen[held - kept + index];
    }
    return 0;
}

/* Every command goes out over an empty input queue, as the design asks:
 * an answer already waiting cannot be this command's. */
static int send_command(int port, const char* text, size_t length) {
    tcflush(port, TCIFLUSH);
    size_t written = 0;
    while (written < length) {
        const ssize_t result = write(port, text + written, length - written);
        if (result <= 0) return 0;
        written += (size_t)result;
    }
    return 1;
}

/* The listening check, every line of the file, the reset request. */
static int send_all(int port, FILE* commands) {
    static const char listening_check[] = "$FRM:C@";
    if (!send_command(port, listening_check, sizeof listening_check - 1) || !acknowledged(port)) {
        return exit_not_listening;
    }
    char line[longest_line];
    while (fgets(line, sizeof line, commands) != NULL) {
        const size_t length = strcspn(line, "\r\n");
        if (length == 0) continue;
        if (!send_command(port, line, length) || !acknowledged(port)) return exit_not_acknowledged;
    }
    static const char reset_request[] = "$RBT:@";
    send_command(port, reset_request, sizeof reset_request - 1);
    return exit_ok;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fputs("usage: zelvo_bare_sender PORT FILE\n", stderr);
        return exit_bad_call;
    }
    const int port = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct termios settings;
    if (port < 0 || tcgetattr(port, &settings) != 0) return exit_bad_call;
    cfmakeraw(&settings);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (tcsetattr(port, TCSANOW, &settings) != 0) return exit_bad_call;
    FILE* commands = fopen(argv[2], "r");
    if (commands == NULL) return exit_bad_call;
    const int status = send_all(port, commands);
    fclose(commands);
    close(port);
    return status;
}
