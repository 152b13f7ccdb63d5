// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// Replays inputs through a fuzz target without libFuzzer, so that its seeds
// run as tests in every build: one TAP line per input.
//
// Usage: fuzz-TARGET FILE|DIR...   (a directory gives its files, sorted)
//
// Each input runs in a process of its own, as libFuzzer replays a crash: a
// target's state never carries over, and a failing input names itself and
// lets the others run.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

struct inputs {
    char **paths;
    size_t count;
};

static void add(struct inputs *in, char *path)
{
    in->paths = realloc(in->paths, (in->count + 1) * sizeof *in->paths);
    if (!in->paths)
        abort();
    in->paths[in->count++] = path;
}

static int visible(const struct dirent *e)
{
    return e->d_name[0] != '.';
}

static void add_dir(struct inputs *in, const char *dir)
{
    struct dirent **entries;
    int n = scandir(dir, &entries, visible, alphasort);
    if (n < 0) {
        perror(dir);
        exit(1);
    }
    for (int i = 0; i < n; i++) {
        char *path = malloc(strlen(dir) + strlen(entries[i]->d_name) + 2);
        if (!path)
            abort();
        sprintf(path, "%s/%s", dir, entries[i]->d_name);
        add(in, path);
        free(entries[i]);
    }
    free(entries);
}

// The input in a buffer of exactly its size, so that a sanitizer sees any
// read past its end.
static uint8_t *read_input(const char *path, size_t *size)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        perror(path);
        exit(1);
    }
    uint8_t *data = NULL;
    *size = 0;
    for (;;) {
        uint8_t chunk[4096];
        size_t got = fread(chunk, 1, sizeof chunk, f);
        if (got == 0)
            break;
        data = realloc(data, *size + got);
        if (!data)
            abort();
        memcpy(data + *size, chunk, got);
        *size += got;
    }
    fclose(f);
    return data ? data : malloc(1);
}

static void run_input(int argc, char **argv, const char *path)
{
    // Whatever the target prints must not read as a TAP line, and must
    // reach the log even when the target crashes.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    setvbuf(stdout, NULL, _IONBF, 0);
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    size_t size;
    uint8_t *data = read_input(path, &size);
    LLVMFuzzerTestOneInput(data, size);
    free(data);
    exit(0);
}

// Its directory and file name: short, and unique across one run.
static const char *input_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (!slash)
        return path;
    const char *start = slash;
    while (start > path && start[-1] != '/')
        start--;
    return start;
}

static int replay(int argc, char **argv, size_t number, const char *path)
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        exit(1);
    }
    if (pid == 0)
        run_input(argc, argv, path);
    int status;
    if (waitpid(pid, &status, 0) < 0) {
        perror("waitpid");
        exit(1);
    }
    int ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    printf("%s %zu - %s\n", ok ? "ok" : "not ok", number, input_name(path));
    if (WIFSIGNALED(status))
        printf("# killed by signal %d\n", WTERMSIG(status));
    else if (!ok)
        printf("# exit status %d\n", WEXITSTATUS(status));
    return ok;
}

int main(int argc, char **argv)
{
    struct inputs in = { NULL, 0 };
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) == 0 && S_ISDIR(st.st_mode))
            add_dir(&in, argv[i]);
        else
            add(&in, strdup(argv[i]));
    }
    if (in.count == 0) {
        fprintf(stderr, "usage: %s FILE|DIR...\n", argv[0]);
        return 2;
    }
    printf("1..%zu\n", in.count);
    size_t failed = 0;
    for (size_t i = 0; i < in.count; i++) {
        failed += !replay(argc, argv, i + 1, in.paths[i]);
        free(in.paths[i]);
    }
    free(in.paths);
    return failed ? 1 : 0;
}
