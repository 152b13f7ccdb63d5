# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The one positional argument: a settings dictionary in GVariant text, sent
to the stream in one call, or refused before anything reaches the stream."""

import pytest

from zemtest import fails_with, fault, released, run, service, stream

FIRST_EXAMPLE = "{ 'framerate': <uint32 15>, 'bitrate': <uint32 2000000> }"
SECOND_EXAMPLE = "{ 'compression': <uint32 0> }"

# The stream automatic selection picks.
PLAIN_H264 = stream(42, settings={"bitrate": 1000, "subformat": "h264"})
# 50 has the greatest id but is passed over by automatic selection.
ANALYTICS = stream(50, settings={"subformat": "analytics"})
SVC = service([PLAIN_H264, ANALYTICS])


def sent(r):
    return [c for c in r.calls if c.startswith("stream_set_settings")]


def setting(svc, key):
    r = run(["-i", "42", "-S", "--select", key], svc)
    assert r.rc == 0, r
    return r.out


def test_first_example_in_one_call():
    r = run(["-i", "42", FIRST_EXAMPLE], SVC)
    assert r.calls == ["stream_get id=42", "stream_set_settings id=42 "
                       "{'framerate': <uint32 15>, 'bitrate': <uint32 2000000>}"], r
    assert (r.rc, r.out, r.err) == (0, "", ""), r
    released(r)
    assert setting(r.after, "framerate,bitrate") == (
        "'framerate' : <uint32 15>\n'bitrate'   : <uint32 2000000>\n")


def test_second_example_on_the_chosen_stream():
    r = run([SECOND_EXAMPLE], SVC)
    assert r.out == "Using stream id: 2a\n", r
    assert sent(r) == ["stream_set_settings id=42 {'compression': <uint32 0>}"], r
    assert (r.rc, r.err) == (0, ""), r
    released(r)


@pytest.mark.parametrize("text, printed", [
    pytest.param("{}", "@a{sv} {}", id="empty dictionary"),
    pytest.param("  {'qp.b': <uint32 3>}\n\t ", "{'qp.b': <uint32 3>}",
                 id="white space around"),
    # A bare literal is a signed 32-bit value and is passed on as one.
    pytest.param("{'gop': <15>}", "{'gop': <15>}", id="bare int32"),
    pytest.param("{'name': <'door'>, 'on': <true>, 'gain': <int64 -3>}",
                 "{'name': <'door'>, 'on': <true>, 'gain': <int64 -3>}", id="mixed types"),
    pytest.param("{'no.such.key': <uint32 1>}", "{'no.such.key': <uint32 1>}",
                 id="key the service does not know"),
])
def test_applied(text, printed):
    r = run(["-i", "42", text], SVC)
    assert sent(r) == ["stream_set_settings id=42 " + printed], r
    assert (r.rc, r.out, r.err) == (0, "", ""), r
    released(r)


def test_bare_int32_stored_as_int32():
    r = run(["-i", "42", "{'gop': <15>}"], SVC)
    assert setting(r.after, "gop,bitrate") == "'gop'     : <15>\n'bitrate' : <uint32 1000>\n"


@pytest.mark.parametrize("text", [
    pytest.param("{'a': <uint32 1>} x", id="trailing text"),
    pytest.param("{} {}", id="second value"),
    pytest.param("{'a': <uint32 1>", id="missing closing brace"),
    pytest.param("{'a': uint32 1}", id="value not boxed"),
    pytest.param("15", id="bare number"),
    pytest.param("@a{su} {'a': 1}", id="other dictionary type"),
    pytest.param("[{'a': <1>}]", id="array of dictionaries"),
    pytest.param("", id="empty text"),
])
def test_not_a_settings_dictionary(text):
    r = run(["-i", "42", text], SVC)
    prefix = "zem-stream-ctrl: Failed to parse settings argument: "
    assert (r.rc, r.err[:len(prefix)], r.err.count("\n"), r.err[-1:]) == (1, prefix, 1, "\n"), r
    assert sent(r) == [], r
    assert r.out == "", r


def test_refused_by_the_library():
    svc = service([PLAIN_H264], faults=[fault("stream_set_settings", "settings locked", stream=42)])
    r = run(["-i", "42", FIRST_EXAMPLE], svc)
    fails_with(r, "Failed to set stream settings: settings locked")
    assert len(sent(r)) == 1, r


def test_type_mismatch_is_the_services_answer():
    r = run(["-i", "42", "{'bitrate': <7>}"], SVC)
    prefix = "zem-stream-ctrl: Failed to set stream settings: "
    assert (r.rc, r.err[:len(prefix)]) == (1, prefix), r
    assert setting(r.after, "bitrate") == "1000\n"


def test_earlier_change_stays_after_a_refusal():
    # -z is no counted change, so the text is still applied after it; the
    # second settings call is the one that fails.
    svc = service([PLAIN_H264], faults=[fault("stream_set_settings", "full", stream=42, skip=1)])
    r = run(["-i", "42", "-z", "5", "{'qp.b': <uint32 3>}"], svc)
    fails_with(r, "Failed to set stream settings: full")
    assert sent(r) == ["stream_set_settings id=42 {'qvl.strength': <uint32 5>}",
                       "stream_set_settings id=42 {'qp.b': <uint32 3>}"], r
    assert setting(r.after, "qvl.strength") == "5\n"


def test_split_over_several_words_is_no_settings_text():
    r = run(["-i", "42", "{", "'a':", "<1>}"], SVC)
    assert (r.rc, r.err.startswith("zem-stream-ctrl: Usage:")) == (1, True), r
    assert sent(r) == [], r


# Bytes that are not UTF-8 belong in a byte string, and GLib takes them there.
@pytest.mark.parametrize("text, printed", [
    pytest.param("{'blob': <b'\udcff'>}", "{'blob': <b'\\377'>}", id="raw byte"),
    pytest.param("{'blob': <b'\udcfe\udcff'>, 'k': <'door'>}",
                 "{'blob': <b'\\376\\377'>, 'k': <'door'>}", id="raw bytes beside a string"),
])
def test_bytes_not_utf8_in_a_byte_string_applied(text, printed):
    r = run(["-i", "42", text], SVC)
    assert sent(r) == ["stream_set_settings id=42 " + printed], r
    assert (r.rc, r.out, r.err) == (0, "", ""), r
    released(r)


# Where GLib gives no value and no reason, the message says which of the two
# faults the text holds; GLib's own critical line never shows.
NOT_UTF8 = "a string or key is not valid UTF-8"
NO_CHARACTER = "an escape in a string or key names no character"


@pytest.mark.parametrize("text, reason", [
    pytest.param("{'k': <'\udcff'>}", NOT_UTF8, id="raw byte in a string"),
    pytest.param("{'\udcfe': <1>}", NOT_UTF8, id="raw byte in a key"),
    pytest.param("{'k': <\"a\udcffb\">}", NOT_UTF8, id="raw byte in a double-quoted string"),
    pytest.param("{'b': <b'\udcff'>, 'k': <'\udcff'>}", NOT_UTF8,
                 id="raw byte in a string after a byte string"),
    pytest.param("{'k': <'\\ud800'>}", NO_CHARACTER, id="lone surrogate"),
    pytest.param("{'\\U00110000': <1>}", NO_CHARACTER, id="past the last code point in a key"),
    pytest.param("{'b': <b'\udcff'>, 'k': <'\\udfff'>}", NO_CHARACTER,
                 id="surrogate beside a raw byte in a byte string"),
])
def test_string_glib_cannot_make(text, reason):
    r = run(["-i", "42", text], SVC)
    fails_with(r, "Failed to parse settings argument: " + reason)
    assert sent(r) == [], r


def test_raw_byte_outside_quotes_gets_glibs_reason():
    r = run(["-i", "42", "{'k': <\udcff>}"], SVC)
    fails_with(r, "Failed to parse settings argument: 7:expected value")
    assert sent(r) == [], r
