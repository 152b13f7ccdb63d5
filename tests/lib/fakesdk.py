# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""Fake device SDKs (a zem/zem.h, a libzem.pc, a stub libzem.so.1) and builds of
this project against them, for the tests of -Dlibzem=device.

Paths come from meson: ZSC_SOURCE_ROOT, ZSC_MESON."""

import os
import subprocess
import textwrap

SOURCE_ROOT = os.environ.get("ZSC_SOURCE_ROOT", "")
MESON = os.environ.get("ZSC_MESON", "meson")
ARMHF_CC = "arm-linux-gnueabihf-gcc"

# The library's functions as a vendor's header would declare them.
PROTOTYPES = [
    "ZemStream *zem_stream_get (guint32 id, GError **error);",
    "GList *zem_stream_get_all (GError **error);",
    "guint32 zem_stream_get_id (ZemStream *stream);",
    "ZemMap *zem_stream_get_info (ZemStream *stream, GError **error);",
    "ZemMap *zem_stream_get_settings (ZemStream *stream, GError **error);",
    "ZemMap *zem_stream_get_debug (ZemStream *stream, GError **error);",
    "gboolean zem_stream_set_settings (ZemStream *stream, ZemMap *settings, GError **error);",
    "gboolean zem_stream_set_framerate (ZemStream *stream, gdouble framerate, GError **error);",
    "gboolean zem_stream_set_gop_length (ZemStream *stream, guint32 gop_length, GError **error);",
    "gboolean zem_stream_set_bitrate (ZemStream *stream, guint32 bitrate, GError **error);",
    "gboolean zem_stream_set_qp (ZemStream *stream, guint32 qp, GError **error);",
    "gboolean zem_stream_attach (ZemStream *stream, gpointer reserved, GError **error);",
    "gboolean zem_stream_force_key_frame (ZemStream *stream, GError **error);",
    "gboolean zem_stream_set_quota (ZemMap *quota, GError **error);",
    "ZemMap *zem_stream_get_quota (GError **error);",
    "gboolean zem_stream_set_limit (ZemMap *limit, GError **error);",
    "ZemMap *zem_stream_get_limit (GError **error);",
    "GType zem_format_get_type (void);",
    "ZemMap *zem_map_new (void);",
    "ZemMap *zem_map_new_from_variant (GVariant *dict);",
    "void zem_map_set_uint32 (ZemMap *map, const gchar *key, guint32 value);",
    "guint32 zem_map_get_uint32 (ZemMap *map, const gchar *key, guint32 default_value);",
    "gint64 zem_map_get_int64 (ZemMap *map, const gchar *key, gint64 default_value);",
    "gboolean zem_map_get_boolean (ZemMap *map, const gchar *key, gboolean default_value);",
    "const gchar *zem_map_get_string (ZemMap *map, const gchar *key, gsize *length,"
    " const gchar *default_value);",
    "GVariant *zem_map_get_variant (ZemMap *map, const gchar *key, const GVariantType *type);",
    "gboolean zem_map_contains (ZemMap *map, const gchar *key);",
    "void zem_map_dump (ZemMap *map);",
]


def classic(name, func):
    """Type macros and a plain typedef: no autoptr cleanup."""
    upper = name[3:].upper()
    return textwrap.dedent("""\
        typedef struct _{name} {name};
        GType {func}_get_type (void);
        #define ZEM_TYPE_{upper} ({func}_get_type ())
        #define ZEM_{upper}(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), ZEM_TYPE_{upper}, {name}))
        """).format(name=name, func=func, upper=upper)


def final(name, func):
    upper = name[3:].upper()
    return textwrap.dedent("""\
        #define ZEM_TYPE_{upper} ({func}_get_type ())
        G_DECLARE_FINAL_TYPE ({name}, {func}, ZEM, {upper}, GObject)
        """).format(name=name, func=func, upper=upper)


def derivable(name, func):
    upper = name[3:].upper()
    return textwrap.dedent("""\
        #define ZEM_TYPE_{upper} ({func}_get_type ())
        G_DECLARE_DERIVABLE_TYPE ({name}, {func}, ZEM, {upper}, GObject)
        struct _{name}Class {{ GObjectClass parent_class; gpointer padding[4]; }};
        """).format(name=name, func=func, upper=upper)


def header(stream=classic, map_=classic, prototypes=PROTOTYPES, first_line=""):
    """A zem/zem.h declaring ZemStream and ZemMap in the given styles."""
    return "".join([
        first_line,
        "#ifndef FAKE_SDK_ZEM_H\n#define FAKE_SDK_ZEM_H\n",
        "#include <glib-object.h>\nG_BEGIN_DECLS\n",
        stream("ZemStream", "zem_stream"),
        map_("ZemMap", "zem_map"),
        "\n".join(prototypes),
        "\nG_END_DECLS\n#endif\n",
    ])


def function_names():
    names = [p.split("(")[0].split()[-1].lstrip("*") for p in PROTOTYPES]
    return names + ["zem_stream_get_type", "zem_map_get_type"]


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def stub_library(libdir, cc):
    """libdir/libzem.so.1 and libzem.so: a stub that links, not one that works."""
    stub = os.path.join(libdir, "stub.c")
    write(stub, "".join("int %s (void) { return 0; }\n" % n for n in function_names()))
    subprocess.run([cc, "-shared", "-fPIC", "-Wl,-soname,libzem.so.1", "-o",
                    os.path.join(libdir, "libzem.so.1"), stub], check=True)
    os.symlink("libzem.so.1", os.path.join(libdir, "libzem.so"))


def pc_file(prefix, incsub=""):
    return textwrap.dedent("""\
        prefix={prefix}
        libdir=${{prefix}}/lib
        includedir=${{prefix}}/include

        Name: libzem
        Description: stream service client library (fake SDK)
        Version: 1.0.0
        Requires: gobject-2.0
        Libs: -L${{libdir}} -lzem
        Cflags: -I${{includedir}}{incsub}
        """).format(prefix=prefix, incsub=incsub)


def make_sdk(root, zem_h, cc="cc"):
    """An SDK of a header, a library and its .pc under ROOT: include/zem/zem.h,
    lib/libzem.so.1, lib/libzem.so and lib/pkgconfig/libzem.pc."""
    write(os.path.join(root, "include", "zem", "zem.h"), zem_h)
    stub_library(os.path.join(root, "lib"), cc)
    write(os.path.join(root, "lib", "pkgconfig", "libzem.pc"), pc_file(root))
    return root


def link_entries(source, target):
    """TARGET as a folder holding a link to each entry of SOURCE."""
    os.makedirs(target, exist_ok=True)
    for name in os.listdir(source):
        os.symlink(os.path.join(source, name), os.path.join(target, name))


def make_sysroot_sdk(root, zem_h, cc=ARMHF_CC):
    """An SDK with a sysroot, ROOT/sysroot: this machine's armhf GLib and libc seen
    through links, with libzem added in /usr as a vendor's sysroot has it."""
    sysroot = os.path.join(root, "sysroot")
    usr = os.path.join(sysroot, "usr")
    link_entries("/usr/include", os.path.join(usr, "include"))
    # In a folder of its own, which only sys_root in front of its path finds.
    write(os.path.join(usr, "include", "zem-1", "zem", "zem.h"), zem_h)
    lib = os.path.join(usr, "lib")
    link_entries("/usr/lib", lib)
    if os.path.lexists(os.path.join(lib, "pkgconfig")):
        os.remove(os.path.join(lib, "pkgconfig"))
    link_entries("/usr/lib/arm-linux-gnueabihf/pkgconfig", os.path.join(lib, "pkgconfig"))
    stub_library(lib, cc)
    write(os.path.join(lib, "pkgconfig", "libzem.pc"), pc_file("/usr", "/zem-1"))
    os.makedirs(os.path.join(usr, "share"))
    os.symlink("/usr/share/pkgconfig", os.path.join(usr, "share", "pkgconfig"))
    return root


class Build:
    """A build folder of this project; setup() and build() keep their output."""

    def __init__(self, path):
        self.path = str(path)
        self.log = ""

    def _run(self, cmd):
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
        self.log += "$ %s\n%s%s" % (" ".join(cmd), r.stdout, r.stderr)
        return r.returncode == 0

    def setup(self, *options):
        return self._run([MESON, "setup", self.path, SOURCE_ROOT] + list(options))

    def build(self, *targets):
        return self._run(["ninja", "-C", self.path, "-j2"] + list(targets))

    def file(self, *parts):
        return os.path.join(self.path, *parts)

    def __repr__(self):
        return self.log


def native_device_build(tmp, zem_h, *options):
    """Configures a -Dlibzem=device build against a native fake SDK with ZEM_H."""
    sdk = make_sdk(os.path.join(tmp, "sdk"), zem_h)
    build = Build(os.path.join(tmp, "build"))
    assert build.setup("-Dlibzem=device",
                       "-Dpkg_config_path=" + os.path.join(sdk, "lib", "pkgconfig"),
                       *options), build
    return build
