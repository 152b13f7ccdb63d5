// The metrics file of a textfile collector, written whole beside its place
// and renamed into it.
#include "query/replace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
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

// The kernel's protected_symlinks rule, whatever the sysctl says: in a
// world-writable sticky folder only this user's or the folder's owner's link
// is followed.
bool may_follow(int folder, const struct stat &link)
{
    struct stat st;
    if (fstat(folder, &st) != 0)
        return false;
    bool shared = (st.st_mode & S_ISVTX) && (st.st_mode & S_IWOTH);
    return !shared || link.st_uid == geteuid() || link.st_uid == st.st_uid;
}

const char *const link_refused =
    "it is a link in a shared folder that neither this user nor the folder's owner owns";

// PATH's folder reached one part at a time, each opened O_PATH | O_NOFOLLOW,
// so that a link planted on the way is seen before it is followed. Returns
// an O_PATH descriptor, or -1 with *REASON set (NULL: errno's text).
int reach_folder(const char *path, const char **reason)
{
    g_autoptr(GString) rest = g_string_new(path);
    int at = open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int links = 0; at >= 0;) {
        const char *part = rest->str + strspn(rest->str, "/");
        if (!*part)
            return at;
        size_t length = strcspn(part, "/");
        g_autofree char *name = g_strndup(part, length);
        g_string_erase(rest, 0, part + length - rest->str);
        int next = openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (next < 0 || fstat(next, &st) != 0) {
            int saved = errno;
            close(at);
            if (next >= 0)
                close(next);
            errno = saved;
            return -1;
        }
        if (S_ISDIR(st.st_mode)) {
            close(at);
            at = next;
            continue;
        }
        char target[PATH_MAX];
        ssize_t n = S_ISLNK(st.st_mode) ? readlinkat(next, "", target, sizeof target - 1) : -1;
        int saved = S_ISLNK(st.st_mode) ? errno : ENOTDIR;
        close(next);
        if (n >= 0 && !may_follow(at, st))
            *reason = link_refused;
        else if (n >= 0 && ++links > 40)
            saved = ELOOP;
        if (n < 0 || *reason || links > 40) {
            close(at);
            errno = saved;
            return -1;
        }
        target[n] = '\0';
        g_string_prepend_c(rest, '/');
        g_string_prepend(rest, target);
        if (target[0] == '/') {
            close(at);
            at = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
    }
    return -1;
}

} // namespace

void replace_file(const char *path, const GString *text)
{
    g_autofree char *folder = g_path_get_dirname(path);
    g_autofree char *base = g_path_get_basename(path);
    const char *reason = nullptr;
    Descriptor dir{ reach_folder(folder, &reason) };
    if (dir.fd < 0)
        fatal("Failed to open %s: %s", folder, reason ? reason : g_strerror(errno));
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
