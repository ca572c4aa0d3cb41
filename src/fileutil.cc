// Opening and closing the files the front end names on the command line.
// Only this module and the whole-file driver touch a FILE *.
#include "libvexa.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

FILE *vx_file_open(const char *filename, const char *mode) {
    int is_write = mode[0] == 'w';

    if (!filename || strcmp(filename, "-") == 0)
        return is_write ? stdout : stdin;

    FILE *f = fopen(filename, mode);
    if (!f) {
        vx_log0(VX_LOG_ERR, __func__, "Error opening \"%s\" for %s: %s", filename,
                is_write ? "write" : "read", strerror(errno));
        exit(VX_IO_ERROR);
    }
    return f;
}

int vx_file_close(FILE *f) {
    // The standard streams were never opened here, so they are not closed
    // here either; the caller flushes standard output itself.
    if (f == stdin || f == stdout)
        return 0;
    return fclose(f);
}
