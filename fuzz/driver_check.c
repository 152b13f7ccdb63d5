// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// A fuzz target for the replay driver's own test: it prints to stdout, and
// fails as the input asks ("abort", "exit 3"); any other input passes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static int says(const uint8_t *data, size_t size, const char *word)
{
    return size >= strlen(word) && memcmp(data, word, strlen(word)) == 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    printf("ok 1 - printed by the target\n");
    if (says(data, size, "abort"))
        abort();
    if (says(data, size, "exit 3"))
        exit(3);
    return 0;
}
