# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The library's text as the tool prints it: no text at all, from a library
that breaks its contract (the second library, tests/record/other-libzem.c);
text beyond ASCII in the C locale, as this system's GLib writes it ("?" for
each character, or since GLib 2.86 the bytes as they are where the output is
not a terminal), and in UTF-8 locales, where it is written as it is; and
numbers with their full stop in every locale."""

import os
import re
import shutil
import subprocess
import sys

import pytest

from zemtest import guest, outcome, run, service, stream

OTHER_LIBDIR = os.environ.get("ZSC_OTHER_LIBDIR")
BOLD, RESET = "\033[1m", "\033[0m"
PLAIN_HEADER = (BOLD + "Channel      Id  Resolution      Format  Framerate     Bitrate"
                "   Peers   Identity" + RESET + "\n")
EXTRA_HEADER = (BOLD + "Channel      Id    Resolution      Format   Framerate    Duration"
                "   Bitrate   Frame Cnt  Fail Cnt Buffer   Identity" + RESET + "\n")


def cell(text, width):
    """Right-aligned as printf aligns: by bytes."""
    return " " * (width - len(text.encode("utf-8", "surrogateescape"))) + text


def plain_row(channel, sid, resolution, fmt, framerate, bitrate, peers, identity):
    return "%7d  0x%04x%s%s%11d%12d%8d   %s\n" % (channel, sid, cell(resolution, 12),
                                                   cell(fmt, 12), framerate, bitrate, peers,
                                                   identity)


# The second library's streams, in its list order; without a subformat or an
# identity the library answers NULL where the default belongs.
NULL_ROWS = {
    0x12: (plain_row(7, 0x12, "800x600", "(null)", 0, 0, 0, "(null)"),
           "      7  0x0012       800x600      (null)           0     0:00:00         0"
           "           0         0    N/A   (null)\n"),
    0x10: (plain_row(2, 0x10, "1280x720", "(null)", 12, 510000, 1, "porch"),
           "      2  0x0010      1280x720      (null)          12     2:00:00    510000"
           "       86400         0      1   porch\n"),
    0x11: (plain_row(2, 0x11, "320x180", "analytics", 0, 0, 0, "porch-ai"),
           "      2  0x0011       320x180   analytics           0     0:00:00         0"
           "           0         0    N/A   porch-ai\n"),
}


def null_table(extra, ids):
    return (EXTRA_HEADER if extra else PLAIN_HEADER) + "".join(NULL_ROWS[i][extra] for i in ids)


@pytest.mark.skipif(not OTHER_LIBDIR, reason="the second library is built with the stand-in")
@pytest.mark.parametrize("args, want", [
    pytest.param(["-l"], null_table(False, [0x12, 0x10, 0x11]), id="list"),
    pytest.param(["-l", "-e"], null_table(True, [0x12, 0x10, 0x11]), id="list extra"),
    pytest.param(["-i", "0x12", "-p"], null_table(False, [0x12]), id="print"),
    pytest.param(["-i", "0x12", "-p", "-e"], null_table(True, [0x12]), id="print extra"),
])
def test_null_text_reads_as_printf_writes_it(args, want):
    """Each text column, Format and Identity, in both layouts: "(null)", what
    %s writes of a NULL, with no crash and no GLib critical."""
    r = run(args, env=guest(LD_LIBRARY_PATH=OTHER_LIBDIR, OTHER_ZEM_NULL_TEXT="1"), trace=False)
    assert outcome(r) == (0, want, ""), r


KITCHEN = "K\u00fcche \u2013 Eingang \u6771\u4eac \U0001f3a5"
CONTROLS = "a\x1b[1mb\tc\rd\x7f"
# Plain ASCII text only, the same bytes in every locale.
ASCII_ONLY = stream(42, settings={"channel": 1, "identity": "lobby", "format": 2},
                    info={"width": 1920, "height": 1080, "statistics.framerate": 30,
                          "statistics.bitrate": 2000000, "peers": 2,
                          "dynamic.framerate": True},
                    debug={"buffering.count": 3, "buffering.framerate": 25})
SVC = service([
    ASCII_ONLY,
    stream(3, settings={"identity": KITCHEN, "\u00e9": "caf\u00e9"},
           info={"subformat": "h264-\u00fc"}),
    stream(5, settings={"identity": CONTROLS}),
])
UTF8 = "C.UTF-8"


def glib_writes_question_marks():
    """Whether g_print of this system's GLib writes "?" for a character beyond
    ASCII in the C locale to a pipe, as the tool's output is read here: GLib
    before 2.86 converts to the locale's charset for any stream, later ones
    only for a terminal. Asked of GLib itself, set up as the tool sets it."""
    probe = ("import ctypes, locale; locale.setlocale(locale.LC_CTYPE, ''); "
             "ctypes.CDLL('libglib-2.0.so.0').g_print(b'%s', '\\u00fc'.encode())")
    r = subprocess.run([sys.executable, "-c", probe], capture_output=True, timeout=60,
                       env=dict(os.environ, LC_ALL="C", PYTHONCOERCECLOCALE="0"))
    assert r.returncode == 0 and r.stdout in (b"?", "\u00fc".encode()), r
    return r.stdout == b"?"


QUESTION_MARKS = glib_writes_question_marks()


def as_in_c(text):
    """TEXT as the tool writes it in the C locale."""
    return re.sub(r"[^\x00-\x7f]", "?", text) if QUESTION_MARKS else text
INVALID = "Failed to parse options: Invalid byte sequence in conversion input"


def refused(message):
    return (1, "", "zem-stream-ctrl: %s\n" % message)


def summary(sid, fmt, identity):
    """In the C locale as GLib writes it, after printf aligned the UTF-8
    bytes, and in a UTF-8 locale."""
    text = PLAIN_HEADER + plain_row(0, sid, "0x0", fmt, 0, 0, 0, identity)
    return (0, as_in_c(text), ""), (0, text, "")


# Per case: the arguments, then the outcome in the C locale and in a UTF-8 one.
BEYOND_ASCII = [
    pytest.param(["-i", "3", "-p"], *summary(3, "h264-\u00fc", KITCHEN), id="summary"),
    pytest.param(["-i", "3", "-S", "--select", "identity"],
                 (0, as_in_c("'%s'\n" % KITCHEN), ""), (0, "'%s'\n" % KITCHEN, ""),
                 id="one key"),
    # The colons align by bytes, as printf's widths count them.
    pytest.param(["-i", "3", "-S", "--select", "\u00e9,identity"], refused(INVALID),
                 (0, "'\u00e9'       : <'caf\u00e9'>\n'identity' : <'%s'>\n" % KITCHEN, ""),
                 id="key beyond ASCII"),
    pytest.param(["-i", "\uff14\uff12", "-b", "1"], refused(INVALID), refused("No stream id\n"),
                 id="id in full-width digits"),
    pytest.param(["-i", "3", "-S", "--select", "\udcff"], refused(INVALID), refused(INVALID),
                 id="key not UTF-8"),
    # A table writes them as they are, GVariant's text escapes them.
    pytest.param(["-i", "5", "-p"], *summary(5, "n/a", CONTROLS), id="control characters"),
    pytest.param(["-i", "5", "-S", "--select", "identity"],
                 *[(0, "'a\\u001b[1mb\\tc\\rd\\u007f'\n", "")] * 2,
                 id="control characters selected"),
]


@pytest.mark.parametrize("args, in_c, in_utf8", BEYOND_ASCII)
def test_text_beyond_ascii(args, in_c, in_utf8):
    """As before in the C locale; written as it is in a UTF-8 one, where an
    option's UTF-8 is taken; control characters as they are in both."""
    for locale, want in (("C", in_c), (UTF8, in_utf8)):
        r = run(args, SVC, locale=locale)
        assert outcome(r) == want, (locale, r)


def test_whole_dump_is_the_librarys_in_every_locale():
    c, utf8 = (run(["-i", "3", "-S"], SVC, locale=locale) for locale in ("C", UTF8))
    assert outcome(c) == outcome(utf8) and c.rc == 0, (c, utf8)
    assert "'%s'" % KITCHEN in c.out, c


@pytest.fixture(scope="module")
def comma_locale(tmp_path_factory):
    """A locale whose decimal separator is a comma, made from Debian's locale
    sources into a folder of the case's own: its LC_ALL and LOCPATH."""
    source = "/usr/share/i18n/locales/de_DE"
    if not shutil.which("localedef") or not os.path.exists(source):
        pytest.skip("no locale sources to make de_DE.UTF-8 from (Debian's locales)")
    path = tmp_path_factory.mktemp("locales")
    subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(path / "de_DE.UTF-8")],
                   check=True, capture_output=True, timeout=120)
    env = {"LC_ALL": "de_DE.UTF-8", "LOCPATH": str(path)}
    probe = subprocess.run(
        [sys.executable, "-c", "import locale; locale.setlocale(locale.LC_ALL, ''); "
         "print(locale.localeconv()['decimal_point'])"],
        env=dict(os.environ, **env), capture_output=True, text=True, timeout=60)
    assert probe.stdout == ",\n", "the locale made has no decimal comma: %r" % probe
    return env


ASCII = [["-l"], ["-l", "-e"], ["-D"], ["-i", "42", "-S"], ["-i", "42", "-I", "--select",
                                                             "width,height"],
         ["-i", "42", "-f", "12.5", "-p"], ["-i", "42", "-f", "12,5"], ["-i", "42", "-b", "x"],
         ["-i", "42", "-S", "--select", "no.such.key"]]


@pytest.mark.parametrize("args", ASCII, ids=" ".join)
@pytest.mark.parametrize("locale", [UTF8, "comma"])
def test_ascii_alike_in_every_locale(locale, args, request):
    """Only the characters follow the locale: output, messages and calls are
    the C locale's, a frame rate read and written with a full stop."""
    env = request.getfixturevalue("comma_locale") if locale == "comma" else {"LC_ALL": locale}
    svc = service([ASCII_ONLY])
    c = run(args, svc)
    other = run(args, svc, env={k: v for k, v in env.items() if k == "LOCPATH"},
                locale=env["LC_ALL"])
    assert (outcome(other), other.calls) == (outcome(c), c.calls), (c, other)
