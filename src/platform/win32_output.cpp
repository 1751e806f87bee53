// The Windows layer's standard output. A console window and a file are
// written through the C runtime as they always were. A pipe is written by a
// thread of its own, one message at a time, so that a reader that sleeps
// cannot hold the run: the run waits for a message at most
// standard_output_wait_ms, and while the thread is still held by one, the
// next messages are dropped whole. (A pipe in its non-waiting state would
// take part of a message, and not every pipe takes that state.)
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/win32_internal.h"

namespace {

constexpr std::size_t message_capacity = standard_output_message_limit;

struct StandardOutput {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool bounded = false;             // a pipe, written by the writer thread
    bool dropping = false;            // the last message was dropped: the next does not wait
    HANDLE message_ready = nullptr;   // set when text holds a message for the thread
    HANDLE thread_idle = nullptr;     // set while the thread holds no message
    char text[2 * message_capacity];  // in the C runtime's text mode: CR LF for LF
    DWORD text_length = 0;
};
StandardOutput standard_output;

DWORD WINAPI write_messages(LPVOID) {
    for (;;) {
        WaitForSingleObject(standard_output.message_ready, INFINITE);
        DWORD sent = 0;
        while (sent < standard_output.text_length) {
            DWORD written = 0;
            if (WriteFile(standard_output.handle, standard_output.text + sent,
                          standard_output.text_length - sent, &written, nullptr) == 0) {
                break;  // nobody reads it any more, or it failed
            }
            sent += written;
        }
        SetEvent(standard_output.thread_idle);
    }
}

}  // namespace

void bound_standard_output() {
    HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return;
    if (GetFileType(handle) != FILE_TYPE_PIPE) return;
    standard_output.handle = handle;
    standard_output.message_ready = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    standard_output.thread_idle = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    if (standard_output.message_ready == nullptr || standard_output.thread_idle == nullptr) return;
    HANDLE thread = CreateThread(nullptr, 0, write_messages, nullptr, 0, nullptr);
    if (thread == nullptr) return;
    CloseHandle(thread);
    standard_output.bounded = true;
    // Every way out but an interrupt's passes through exit, the end of main
    // included.
    std::atexit(let_standard_output_finish);
}

namespace {

void write_bounded(const char* bytes, std::size_t length) {
    while (length > 0) {
        const std::size_t piece = length < message_capacity ? length : message_capacity;
        // The thread still holds an earlier message: this one is dropped.
        if (WaitForSingleObject(standard_output.thread_idle, 0) != WAIT_OBJECT_0) {
            standard_output.dropping = true;
            return;
        }
        ResetEvent(standard_output.thread_idle);
        DWORD text_length = 0;
        for (std::size_t index = 0; index < piece; ++index) {
            if (bytes[index] == '\n') standard_output.text[text_length++] = '\r';
            standard_output.text[text_length++] = bytes[index];
        }
        standard_output.text_length = text_length;
        SetEvent(standard_output.message_ready);
        bytes += piece;
        length -= piece;

        const bool patient = !standard_output.dropping && !platform_interrupt_requested();
        HANDLE ends[] = {standard_output.thread_idle, interrupt_event};
        const DWORD ended = WaitForMultipleObjects(interrupt_event != nullptr ? 2 : 1, ends, FALSE,
                                                   patient ? standard_output_wait_ms : 0);
        // Not gone yet: it goes whole once the reader reads, or never.
        standard_output.dropping = ended != WAIT_OBJECT_0;
        if (standard_output.dropping) return;
    }
}

}  // namespace

// The last message handed to the writer thread goes out before the
// process ends, unless the reader keeps it waiting past the usual bound.
void let_standard_output_finish() {
    if (!standard_output.bounded) return;
    WaitForSingleObject(standard_output.thread_idle, standard_output_wait_ms);
}

void platform_write_standard_output(const char* bytes, std::size_t length) {
    if (standard_output.bounded) {
        write_bounded(bytes, length);
        return;
    }
    std::fwrite(bytes, 1, length, stdout);
    std::fflush(stdout);
}

bool platform_standard_output_is_pipe() {
    return standard_output.bounded;
}
