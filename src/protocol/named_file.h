// Opening a file named on the command line without ever waiting on it.
#pragma once

#include <cstdio>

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
NamedFileKind open_named_file_for_reading(const char* file_name, bool open_any, std::FILE** file);
