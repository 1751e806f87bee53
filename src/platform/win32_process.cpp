// The Windows layer's process: the console's interrupts (Ctrl-C,
// Ctrl-Break, closing the console), which are noted rather than let end the
// run; standard output, written so that a reader of a pipe that sleeps
// cannot hold the run; and the exits.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/win32_internal.h"

HANDLE interrupt_event = nullptr;  // set when an interrupt is noted

namespace {
void let_standard_output_finish();
}  // namespace

void platform_exit_process(int status) {
    std::fflush(stdout);
    std::exit(status);  // the standard output's last message is let finish at exit
}

// Interrupts. The console's control handler runs on a thread of its own:
// it only notes the request and wakes a pause in progress; the run acts on
// it at its next safe point.
namespace {

// The status with which Windows ends a console program on Ctrl-C.
constexpr UINT interrupted_exit_status = 0xC000013AU;  // STATUS_CONTROL_C_EXIT

// How long the exit waits for a control handler that has noted the
// interrupt to return.
constexpr DWORD control_handler_return_ms = 100;

volatile LONG interrupt_noted = 0;
HANDLE run_ended_event = nullptr;  // set when the run has given the port back
PVOID handler_thread = nullptr;    // the thread of the last control handler called

// The handler's thread is waited for before the process ends: ending the
// process while that thread is still on its way out gets a Wine process
// killed (SIGKILL) instead of ended with its status.
void remember_handler_thread() {
    HANDLE thread = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread,
                        SYNCHRONIZE, FALSE, 0) == 0) {
        return;
    }
    HANDLE earlier = InterlockedExchangePointer(&handler_thread, thread);
    if (earlier != nullptr) CloseHandle(earlier);
}

void let_control_handler_return() {
    HANDLE thread = InterlockedExchangePointer(&handler_thread, nullptr);
    if (thread == nullptr) return;
    WaitForSingleObject(thread, control_handler_return_ms);
    CloseHandle(thread);
}

BOOL WINAPI note_console_control(DWORD control) {
    switch (control) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: break;
        default: return FALSE;
    }
    remember_handler_thread();
    InterlockedExchange(&interrupt_noted, 1);
    if (interrupt_event != nullptr) SetEvent(interrupt_event);
    if (control == CTRL_CLOSE_EVENT || control == CTRL_LOGOFF_EVENT ||
        control == CTRL_SHUTDOWN_EVENT) {
        // Windows ends the process as soon as this returns: give the run
        // the time to finish its command and restore the port (Windows
        // allows about five seconds).
        if (run_ended_event != nullptr) WaitForSingleObject(run_ended_event, 4500);
    }
    return TRUE;
}

}  // namespace

// Standard output. A console window and a file are written through the C
// runtime as they always were. A pipe is written by a thread of its own,
// one message at a time, so that a reader that sleeps cannot hold the run:
// the run waits for a message at most standard_output_wait_ms, and while
// the thread is still held by one, the next messages are dropped whole.
// (A pipe in its non-waiting state would take part of a message, and not
// every pipe takes that state.)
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

// The last message handed to the writer thread goes out before the
// process ends, unless the reader keeps it waiting past the usual bound.
void let_standard_output_finish() {
    if (!standard_output.bounded) return;
    WaitForSingleObject(standard_output.thread_idle, standard_output_wait_ms);
}

}  // namespace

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

void platform_prepare_process() {
    // A port is a HANDLE, never a C run-time descriptor, so it cannot take
    // the place of a missing standard output; writes to one simply fail.
    interrupt_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    run_ended_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bound_standard_output();
    SetConsoleCtrlHandler(note_console_control, TRUE);
}

bool platform_interrupt_requested() {
    return InterlockedCompareExchange(&interrupt_noted, 0, 0) != 0;
}

// A console program is never stopped by job control.
void platform_hold_stop() {}
void platform_release_stop() {}

void platform_exit_interrupted() {
    std::fflush(stdout);
    let_standard_output_finish();
    if (run_ended_event != nullptr) SetEvent(run_ended_event);
    let_control_handler_return();
    ExitProcess(interrupted_exit_status);
}
