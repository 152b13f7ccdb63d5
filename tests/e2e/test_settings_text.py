"""The one positional argument: a settings dictionary in GVariant text, sent
to the stream in one call, or refused before anything reaches the stream."""

from legacy_zemtest import cases, eq, fails_with, fault, main, released, run, service, stream, test

FIRST_EXAMPLE = "{ 'framerate': <uint32 15>, 'bitrate': <uint32 2000000> }"
SECOND_EXAMPLE = "{ 'compression': <uint32 0> }"

LOBBY = stream(42, settings={"bitrate": 1000, "subformat": "h264"})
# 50 has the greatest id but is passed over by automatic selection.
ANALYTICS = stream(50, settings={"subformat": "analytics"})
SVC = service([LOBBY, ANALYTICS])


def sent(r):
    return [c for c in r.calls if c.startswith("stream_set_settings")]


def setting(svc, key):
    r = run(["-i", "42", "-S", "--select", key], svc)
    eq(r.rc, 0, r)
    return r.out


@test
def first_example_in_one_call():
    r = run(["-i", "42", FIRST_EXAMPLE], SVC)
    eq(r.calls, ["stream_get id=42", "stream_set_settings id=42 "
                 "{'framerate': <uint32 15>, 'bitrate': <uint32 2000000>}"], r)
    eq((r.rc, r.out, r.err), (0, "", ""), r)
    released(r)
    eq(setting(r.after, "framerate,bitrate"),
       "'framerate' : <uint32 15>\n'bitrate'   : <uint32 2000000>\n")


@test
def second_example_on_the_chosen_stream():
    r = run([SECOND_EXAMPLE], SVC)
    eq(r.out, "Using stream id: 2a\n", r)
    eq(sent(r), ["stream_set_settings id=42 {'compression': <uint32 0>}"], r)
    eq((r.rc, r.err), (0, ""), r)
    released(r)


@cases([
    ("empty dictionary", "{}", "@a{sv} {}"),
    ("white space around", "  {'qp.b': <uint32 3>}\n\t ", "{'qp.b': <uint32 3>}"),
    # A bare literal is a signed 32-bit value and is passed on as one.
    ("bare int32", "{'gop': <15>}", "{'gop': <15>}"),
    ("mixed types", "{'name': <'door'>, 'on': <true>, 'gain': <int64 -3>}",
     "{'name': <'door'>, 'on': <true>, 'gain': <int64 -3>}"),
    ("key the service does not know", "{'no.such.key': <uint32 1>}",
     "{'no.such.key': <uint32 1>}"),
])
def applied(name, text, printed):
    r = run(["-i", "42", text], SVC)
    eq(sent(r), ["stream_set_settings id=42 " + printed], r)
    eq((r.rc, r.out, r.err), (0, "", ""), r)
    released(r)


@test
def bare_int32_stored_as_int32():
    r = run(["-i", "42", "{'gop': <15>}"], SVC)
    eq(setting(r.after, "gop,bitrate"), "'gop'     : <15>\n'bitrate' : <uint32 1000>\n")


@cases([
    ("trailing text", "{'a': <uint32 1>} x"),
    ("second value", "{} {}"),
    ("missing closing brace", "{'a': <uint32 1>"),
    ("value not boxed", "{'a': uint32 1}"),
    ("bare number", "15"),
    ("other dictionary type", "@a{su} {'a': 1}"),
    ("array of dictionaries", "[{'a': <1>}]"),
    ("empty text", ""),
])
def not_a_settings_dictionary(name, text):
    r = run(["-i", "42", text], SVC)
    prefix = "zem-stream-ctrl: Failed to parse settings argument: "
    eq((r.rc, r.err[:len(prefix)], r.err.count("\n"), r.err[-1:]), (1, prefix, 1, "\n"), r)
    eq(sent(r), [], r)
    eq(r.out, "", r)


@test
def refused_by_the_library():
    svc = service([LOBBY], faults=[fault("stream_set_settings", "settings locked", stream=42)])
    r = run(["-i", "42", FIRST_EXAMPLE], svc)
    fails_with(r, "Failed to set stream settings: settings locked")
    eq(len(sent(r)), 1, r)


@test
def type_mismatch_is_the_services_answer():
    r = run(["-i", "42", "{'bitrate': <7>}"], SVC)
    prefix = "zem-stream-ctrl: Failed to set stream settings: "
    eq((r.rc, r.err[:len(prefix)]), (1, prefix), r)
    eq(setting(r.after, "bitrate"), "1000\n")


@test
def earlier_change_stays_after_a_refusal():
    # -z is no counted change, so the text is still applied after it; the
    # second settings call is the one that fails.
    svc = service([LOBBY], faults=[fault("stream_set_settings", "full", stream=42, skip=1)])
    r = run(["-i", "42", "-z", "5", "{'qp.b': <uint32 3>}"], svc)
    fails_with(r, "Failed to set stream settings: full")
    eq(sent(r), ["stream_set_settings id=42 {'qvl.strength': <uint32 5>}",
                 "stream_set_settings id=42 {'qp.b': <uint32 3>}"], r)
    eq(setting(r.after, "qvl.strength"), "5\n")


@test
def split_over_several_words_is_no_settings_text():
    r = run(["-i", "42", "{", "'a':", "<1>}"], SVC)
    eq((r.rc, r.err.startswith("zem-stream-ctrl: Usage:")), (1, True), r)
    eq(sent(r), [], r)


if __name__ == "__main__":
    main()
