/*
 * Counts a program's heap allocations, for the benchmark: loaded with
 * LD_PRELOAD, it wraps malloc, calloc, realloc, free and the aligned
 * allocators of glibc, and at exit writes the counts to the file named by
 * ZELVO_ALLOCATION_COUNT_FILE (nothing is written without it).
 *
 * "After start-up" begins at the program's first write() to a descriptor
 * that is a terminal other than standard output: for the utility, the
 * first command written to the serial port. Everything before it (the C
 * and C++ run-time set-up, stdio buffers, opening the files and the port)
 * is start-up; every allocation from that write to exit is counted apart.
 *
 * The file gets one line of tab-separated fields:
 *   startup_allocations  after_allocations  after_bytes  after_frees  armed
 * where armed is 1 when such a write happened at all.
 */
// The counter stands in for the C library's allocator and reaches the real
// one through glibc's own entry points, whose names are reserved.
// NOLINTBEGIN(bugprone-reserved-identifier)
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* block);
// NOLINTEND(bugprone-reserved-identifier)

static int armed;
static unsigned long startup_allocations;
static unsigned long after_allocations;
static unsigned long long after_bytes;
static unsigned long after_frees;

typedef ssize_t (*write_function)(int, const void*, size_t);
static write_function next_write;

static void count(size_t size) {
    if (armed) {
        ++after_allocations;
        after_bytes += size;
    } else {
        ++startup_allocations;
    }
}

void* malloc(size_t size) {
    count(size);
    return __libc_malloc(size);
}

void* calloc(size_t count_of, size_t size) {
    count(count_of * size);
    return __libc_calloc(count_of, size);
}

void* realloc(void* block, size_t size) {
    count(size);
    return __libc_realloc(block, size);
}

void* memalign(size_t alignment, size_t size) {
    count(size);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    count(size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size) {
    count(size);
    void* block = __libc_memalign(alignment, size);
    if (block == NULL) return 12; /* ENOMEM */
    *result = block;
    return 0;
}

void free(void* block) {
    if (armed && block != NULL) ++after_frees;
    __libc_free(block);
}

ssize_t write(int descriptor, const void* bytes, size_t size) {
    if (next_write == NULL) {
        /* dlsym may allocate: that still counts as start-up. */
        *(void**)(&next_write) = dlsym(RTLD_NEXT, "write");
    }
    if (!armed && descriptor != STDOUT_FILENO && isatty(descriptor)) armed = 1;
    return next_write(descriptor, bytes, size);
}

__attribute__((destructor)) static void report(void) {
    const char* path = getenv("ZELVO_ALLOCATION_COUNT_FILE");
    if (path == NULL || path[0] == '\0') return;
    char line[160];
    // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.DeprecatedOrUnsafeBufferHandling): bounded
    const int length = snprintf(line, sizeof line, "%lu\t%lu\t%llu\t%lu\t%d\n", startup_allocations,
                                after_allocations, after_bytes, after_frees, armed);
    if (length <= 0) return;
    const int file = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) return;
    if (next_write == NULL) *(void**)(&next_write) = dlsym(RTLD_NEXT, "write");
    if (next_write != NULL) next_write(file, line, (size_t)length);
    close(file);
}
