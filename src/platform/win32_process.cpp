// The Windows layer's process: the console's interrupts (Ctrl-C,
// Ctrl-Break, closing the console), which are noted rather than let end the
// run; and the exits. Standard output is win32_output.cpp's.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/win32_internal.h"

HANDLE interrupt_event = nullptr;  // set when an interrupt is noted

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
