// The metrics file of a textfile collector, written whole beside its place
// and renamed into it.
#include "query/replace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/fatal.h"

namespace {

// Closes a descriptor at the end of its scope.
struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool write_all(int fd, const char *text, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text += n;
        length -= (size_t)n;
    }
    return true;
}

// A new file in DIR named after BASE, which a collector does not read: its
// name does not end in BASE's suffix.
int create_beside(int dir, const char *base, char *name, size_t size)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        g_snprintf(name, size, ".%s.%08x", base, g_random_int());
        int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

} // namespace

void replace_file(const char *path, const GString *text)
{
    g_autofree char *folder = g_path_get_dirname(path);
    g_autofree char *base = g_path_get_basename(path);
    Descriptor dir{ open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC) };
    if (dir.fd < 0)
        fatal("Failed to open %s: %s", folder, g_strerror(errno));
    char name[PATH_MAX];
    Descriptor file{ create_beside(dir.fd, base, name, sizeof name) };
    if (file.fd < 0)
        fatal("Failed to create a file in %s: %s", folder, g_strerror(errno));
    bool written = write_all(file.fd, text->str, text->len) && fsync(file.fd) == 0;
    int saved = errno;
    if (close(file.fd) != 0 && written) {
        written = false;
        saved = errno;
    }
    file.fd = -1;
    if (written && renameat(dir.fd, name, dir.fd, base) == 0)
        return;
    saved = written ? errno : saved;
    unlinkat(dir.fd, name, 0);
    fatal("Failed to write %s: %s", path, g_strerror(saved));
}
