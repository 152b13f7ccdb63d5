// Fuzz target: the --id text conversion against a plain reference of the
// 32-bit strtoul(text, NULL, 0) rules, 0b prefix included.
#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cli/stream_id.h"

namespace {

bool in_base(char c, int base)
{
    if (base == 16)
        return isxdigit((unsigned char)c);
    return c >= '0' && c < '0' + base;
}

// Sign, prefix and digit run found by hand; the digits' value by the C
// library, so the two sides share no arithmetic.
guint32 reference(const char *s)
{
    while (isspace((unsigned char)*s))
        s++;
    bool negative = *s == '-';
    if (*s == '+' || *s == '-')
        s++;
    int base = 10;
    if (s[0] == '0') {
        char p = (char)tolower((unsigned char)s[1]);
        if (p == 'x' && in_base(s[2], 16))
            base = 16, s += 2;
        else if (p == 'b' && in_base(s[2], 2))
            base = 2, s += 2;
        else
            base = 8;
    }
    size_t n = 0;
    while (in_base(s[n], base))
        n++;
    if (n == 0)
        return 0;
    std::string digits(s, n);
    errno = 0;
    unsigned long long v = strtoull(digits.c_str(), nullptr, base);
    if (errno == ERANGE || v > G_MAXUINT32)
        return G_MAXUINT32;
    return negative ? (guint32)(0u - (guint32)v) : (guint32)v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, strnlen((const char *)data, size));
    guint32 got = parse_stream_id(text.c_str());
    guint32 want = reference(text.c_str());
    if (got != want) {
        fprintf(stderr, "id text '%s': got %u, want %u\n", text.c_str(), got, want);
        abort();
    }
    return 0;
}
