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
 * At exit it also looks at what the program leaves behind: the
 * descriptors still open other than 0, 1 and 2 (the port or the command
 * file, forgotten), and the peak resident memory of the program itself
 * (VmHWM, which unlike getrusage does not carry over the high-water mark
 * of whatever ran in the process before the exec).
 *
 * The file gets one line of tab-separated fields:
 *   startup_allocations  after_allocations  after_bytes  after_frees  armed
 *   open_descriptors  peak_rss_kb  [what each open descriptor names ...]
 * where armed is 1 when such a write happened at all, and peak_rss_kb is
 * -1 when /proc could not be read.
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
#include <sys/resource.h>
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

enum { highest_descriptor_looked_at = 4095, report_size = 2048 };

/* Appends what the open descriptors other than 0, 1 and 2 name, each after
 * a tab, as far as it fits; returns how many there are. Called before the
 * report's own file is opened. Uses no allocation. */
static int list_open_descriptors(char* text, size_t size) {
    struct rlimit limit;
    int highest = highest_descriptor_looked_at;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < (rlim_t)highest) {
        highest = (int)limit.rlim_cur - 1;
    }
    int open_count = 0;
    size_t used = strlen(text);
    // Every snprintf here is bounded by the space left.
    // NOLINTBEGIN(clang-analyzer-security.insecureAPI.DeprecatedOrUnsafeBufferHandling)
    for (int descriptor = STDERR_FILENO + 1; descriptor <= highest; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) == -1) continue;
        ++open_count;
        char link[32];
        char target[256];
        snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
        const ssize_t length = readlink(link, target, sizeof target - 1);
        target[length > 0 ? length : 0] = '\0';
        const int added = snprintf(text + used, size - used, "\t%d=%s", descriptor, target);
        if (added > 0 && (size_t)added < size - used) used += (size_t)added;
    }
    // NOLINTEND(clang-analyzer-security.insecureAPI.DeprecatedOrUnsafeBufferHandling)
    return open_count;
}

/* The program's own peak resident memory in KB, -1 when unknown. */
static long peak_resident_kb(void) {
    char status[4096];
    const int file = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (file < 0) return -1;
    const ssize_t length = read(file, status, sizeof status - 1);
    close(file);
    if (length <= 0) return -1;
    status[length] = '\0';
    const char* field = strstr(status, "VmHWM:");
    return field == NULL ? -1 : strtol(field + 6, NULL, 10);
}

__attribute__((destructor)) static void report(void) {
    const char* path = getenv("ZELVO_ALLOCATION_COUNT_FILE");
    if (path == NULL || path[0] == '\0') return;
    /* The counts as the program left them, before the looking around. */
    const unsigned long startup = startup_allocations;
    const unsigned long after = after_allocations;
    const unsigned long long bytes = after_bytes;
    const unsigned long frees = after_frees;
    char descriptors[report_size - 160];
    descriptors[0] = '\0';
    const int open_count = list_open_descriptors(descriptors, sizeof descriptors);
    const long peak_kb = peak_resident_kb();
    char line[report_size];
    // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.DeprecatedOrUnsafeBufferHandling): bounded
    const int length = snprintf(line, sizeof line, "%lu\t%lu\t%llu\t%lu\t%d\t%d\t%ld%s\n", startup,
                                after, bytes, frees, armed, open_count, peak_kb, descriptors);
    if (length <= 0 || (size_t)length >= sizeof line) return;
    const int file = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) return;
    if (next_write == NULL) *(void**)(&next_write) = dlsym(RTLD_NEXT, "write");
    if (next_write != NULL) next_write(file, line, (size_t)length);
    close(file);
}
