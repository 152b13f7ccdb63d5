# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The Grafana dashboard of examples/grafana/ against @grafana/schema's
Dashboard type, which only the npm registry has: TypeScript checks the model,
written as an object literal, so a misspelt field or a wrong kind of value
fails. The two packages are downloaded once into the cache folder
(scripts/cache-dir.sh) and used only when they match their pinned hashes;
Debian's node runs the compiler. Skipped, saying why, without node or the
registry."""

import base64
import hashlib
import os
import shutil
import subprocess
import tarfile
import tempfile
import urllib.request

import pytest

SOURCE = os.environ["ZSC_SOURCE_ROOT"]
DASHBOARD = os.path.join(SOURCE, "examples", "grafana", "zem-stream-fleet.json")
REGISTRY = "https://registry.npmjs.org"
# The versions checked against, each with the registry's sha512 of its
# tarball: a new release changes no result, and a changed download is refused.
PACKAGES = [
    ("@grafana/schema", "13.2.3",
     "rk8FEO7yuFfRTK/JD39747SZFQ+iCTQbpm6Mh2OjnqGx/g/uQQFx56t64eCLXWEyoR68ru4cigcGKrXk+ozrLg=="),
    ("typescript", "5.9.3",
     "jl1vZzPDinLr9eUt3J/t7V6FgNEw9QjvBPdysz9KfQDD41fQrC2Y4vKQdiaUpFT4bXlb1RHhLpp8wtm6M5TgSw=="),
]
TARBALL_MAX = 16 << 20


def sha512(data):
    return base64.b64encode(hashlib.sha512(data).digest()).decode()


def tarball(cache, name, version, pinned):
    """The package's tarball: from the cache, else from the registry, kept
    there only once it matches its pin."""
    path = os.path.join(cache, "%s-%s.tgz" % (name.replace("/", "+"), version))
    if os.path.exists(path):
        with open(path, "rb") as f:
            data = f.read(TARBALL_MAX + 1)
    else:
        url = "%s/%s/-/%s-%s.tgz" % (REGISTRY, name, name.split("/")[-1], version)
        try:
            with urllib.request.urlopen(url, timeout=60) as r:
                data = r.read(TARBALL_MAX + 1)
        except OSError as e:
            pytest.skip("cannot download %s: %s" % (url, e))
    assert len(data) <= TARBALL_MAX and sha512(data) == pinned, \
        "%s is not the %s %s pinned (sha512 %s)" % (path, name, version, pinned)
    if not os.path.exists(path):
        with tempfile.NamedTemporaryFile(dir=cache, delete=False) as f:
            f.write(data)
        os.replace(f.name, path)
    return path


def unpack(path, folder):
    """The tarball's files, all under package/, into FOLDER."""
    with tarfile.open(path) as tar:
        for member in tar:
            parts = member.name.split("/")
            if member.isdir():
                continue
            assert member.isfile() and parts[0] == "package" and ".." not in parts, member.name
            target = os.path.join(folder, *parts[1:])
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with tar.extractfile(member) as src, open(target, "wb") as dst:
                shutil.copyfileobj(src, dst)


@pytest.fixture(scope="module")
def modules(tmp_path_factory):
    if not shutil.which("node"):
        pytest.skip("needs node, which Debian has as nodejs")
    cache = subprocess.run([os.path.join(SOURCE, "scripts", "cache-dir.sh")],
                           capture_output=True, text=True, check=True).stdout.strip()
    cache = os.path.join(cache, "npm")
    os.makedirs(cache, exist_ok=True)
    folder = tmp_path_factory.mktemp("modules")
    for name, version, pinned in PACKAGES:
        unpack(tarball(cache, name, version, pinned), os.path.join(folder, "node_modules", name))
    return str(folder)


def check(modules, tmp_path, model_text):
    """tsc's answer on MODEL_TEXT given as a Dashboard."""
    (tmp_path / "node_modules").symlink_to(os.path.join(modules, "node_modules"))
    (tmp_path / "check.ts").write_text(
        'import type { Dashboard } from "@grafana/schema";\n'
        "export const dashboard: Dashboard = %s;\n" % model_text)
    tsc = os.path.join(modules, "node_modules", "typescript", "bin", "tsc")
    proc = subprocess.run(["node", tsc, "--noEmit", "--strict", "--skipLibCheck",
                           "--module", "nodenext", "--moduleResolution", "nodenext", "check.ts"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=300)
    # tsc reports on stdout; node may warn on stderr (no CA file, for one).
    return proc.returncode, proc.stdout


def test_dashboard_is_a_dashboard(modules, tmp_path):
    assert check(modules, tmp_path, open(DASHBOARD).read()) == (0, "")


@pytest.mark.parametrize("old, new", [
    pytest.param('"gridPos"', '"gridpos"', id="misspelt field"),
    pytest.param('"type": "query"', '"type": "queries"', id="no such variable type"),
    pytest.param('"schemaVersion": 39', '"schemaVersion": "39"', id="a string for a number"),
])
def test_a_wrong_model_fails(modules, tmp_path, old, new):
    text = open(DASHBOARD).read()
    assert old in text
    rc, out = check(modules, tmp_path, text.replace(old, new))
    assert rc != 0 and "error TS" in out, out


@pytest.mark.parametrize("kept", [b"", b"not the package"], ids=["empty", "other bytes"])
def test_a_changed_tarball_is_refused(tmp_path, kept):
    name, version, pinned = PACKAGES[1]
    (tmp_path / "typescript-5.9.3.tgz").write_bytes(kept)
    with pytest.raises(AssertionError, match="is not the typescript 5.9.3 pinned"):
        tarball(str(tmp_path), name, version, pinned)
