// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// Fuzz target: the stand-in's service-file loader, through the public
// interface on a ZEM_SERVICE file. A change on a file that does not load
// fails and leaves it as it was; a file that loads is written back as one
// that loads and writes back the same.
#include <glib/gstdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <zem/zem.h>

namespace {

char *service_path;

void remove_service()
{
    g_autofree char *lock = g_strconcat(service_path, ".lock", nullptr);
    g_autofree char *dir = g_path_get_dirname(service_path);
    g_unlink(service_path);
    g_unlink(lock);
    g_rmdir(dir);
}

std::string contents()
{
    g_autofree char *text = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(service_path, &text, &length, nullptr))
        return std::string("<unreadable>");
    return std::string(text, length);
}

// An empty quota map changes nothing but makes the library load, rewrite
// and reload the file.
bool touch(std::string *message)
{
    g_autoptr(GError) error = nullptr;
    ZemMap *empty = zem_map_new();
    bool ok = zem_stream_set_quota(empty, &error);
    g_object_unref(empty);
    if (!ok)
        *message = error ? error->message : "";
    return ok;
}

[[noreturn]] void fail(const std::string &input, const char *what, const std::string &detail)
{
    fprintf(stderr, "%s: %s\ninput:\n%s\n", what, detail.c_str(), input.c_str());
    abort();
}

bool is_load_failure(const std::string &message)
{
    return message.rfind("Cannot load service file '", 0) == 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Each change syncs the file and its directory: on a disk that makes
    // a run a hundred times slower than in memory.
    const char *base = g_file_test("/dev/shm", G_FILE_TEST_IS_DIR) ? "/dev/shm" : g_get_tmp_dir();
    g_autofree char *dir = g_build_filename(base, "fuzz-service-XXXXXX", nullptr);
    if (!g_mkdtemp(dir))
        abort();
    service_path = g_build_filename(dir, "service", nullptr);
    g_setenv("ZEM_SERVICE", service_path, TRUE);
    atexit(remove_service);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input((const char *)data, size);
    if (!g_file_set_contents(service_path, input.data(), (gssize)input.size(), nullptr))
        abort();

    std::string message;
    if (!touch(&message)) {
        if (message.empty())
            fail(input, "a failed change without a message", "");
        if (contents() != input)
            fail(input, "a failed change wrote the file", message);
        return 0;
    }
    std::string printed = contents();
    if (!touch(&message)) {
        if (is_load_failure(message))
            fail(input, "the file written back does not load", message + "\n" + printed);
        if (contents() != printed)
            fail(input, "a failed change wrote the file", message);
        return 0;
    }
    if (contents() != printed)
        fail(input, "written back differently the second time", printed + "\n--\n" + contents());
    return 0;
}
