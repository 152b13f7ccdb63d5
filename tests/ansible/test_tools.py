# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The collection under Ansible's own checks, as built and installed:
ansible-test's sanity tests that run offline, and ansible-lint on the
README's playbooks, which checks each task's options against the modules'
argument specs."""

import os
import re
import shutil
import subprocess
import sys

import pytest

from sshfleet import SOURCE, ansible_env

# The sanity tests that install their own Python packages into a virtual
# environment first, which needs a download (ansible-test 2.14's list;
# the README names them).
NEEDS_DOWNLOAD = ("ansible-doc", "import", "pep8", "pylint", "runtime-metadata",
                  "validate-modules", "yamllint", "mypy")


@pytest.mark.skipif(not shutil.which("ansible-test"), reason="needs ansible-test (ansible-core)")
def test_every_offline_sanity_test_passes(collections, tmp_path):
    root = os.path.join(collections, "ansible_collections", "zem", "stream_ctrl")
    env = ansible_env(tmp_path)
    listed = subprocess.run(["ansible-test", "sanity", "--list-tests"], cwd=root, env=env,
                            capture_output=True, text=True, timeout=60)
    assert listed.returncode == 0, listed
    names = listed.stdout.split()
    left = {t for t in names if t in NEEDS_DOWNLOAD}
    # A newer ansible-test's test that downloads too is found by its failure.
    for _ in names:
        r = sanity(root, env, left)
        found = download_failure(r.stdout + r.stderr)
        if r.returncode == 0 or not found or found in left:
            break
        left.add(found)
    assert r.returncode == 0, r.stdout + r.stderr
    ran = re.findall(r'Running sanity test "([^"]+)"', r.stdout + r.stderr)
    assert sorted(ran) == sorted(set(names) - left), (ran, names, left)


def sanity(root, env, left):
    python = "%d.%d" % sys.version_info[:2]
    skips = [w for t in sorted(left) for w in ("--skip-test", t)]
    return subprocess.run(["ansible-test", "sanity", "--python", python] + skips, cwd=root,
                          env=env, capture_output=True, text=True, timeout=240)


def download_failure(output):
    """The test whose requirements could not be installed, if one failed so."""
    tests = re.findall(r'Running sanity test "([^"]+)"', output)
    if tests and re.search(r"Download failed|does not have pip available|pip install", output):
        return tests[-1]
    return None


def readme_playbooks(folder):
    """The README's playbooks, each in the file its first line names."""
    with open(os.path.join(SOURCE, "ansible", "README.md"), encoding="utf-8") as f:
        blocks = re.findall(r"```yaml\n# (\S+\.yml)\n(.*?)```", f.read(), re.S)
    for name, text in blocks:
        (folder / name).write_text("---\n" + text)
    return [name for name, _ in blocks]


@pytest.mark.skipif(not shutil.which("ansible-lint"), reason="needs ansible-lint")
def test_lint_checks_the_modules_options(collections, tmp_path):
    names = readme_playbooks(tmp_path)
    assert {"cap-bitrates.yml", "rollout.yml", "rollback.yml", "metrics.yml"} <= set(names)
    (tmp_path / "misspelt.yml").write_text(
        "---\n- name: A misspelt option\n  hosts: cameras\n  gather_facts: false\n  tasks:\n"
        "    - name: GOP\n      zem.stream_ctrl.stream:\n        id: 1\n        gop_lenght: 60\n")
    env = ansible_env(tmp_path)
    # ansible-lint 6.13 takes the folder above its value's last slash as the path.
    env["ANSIBLE_COLLECTIONS_PATH"] = collections + "/"
    env["NO_COLOR"] = "1"
    lint = ["ansible-lint", "--offline", "--strict", "--nocolor", "-p"]
    clean = subprocess.run(lint + names, cwd=tmp_path, env=env, capture_output=True, text=True,
                           timeout=120)
    assert clean.returncode == 0 and "Unable to load" not in clean.stderr, clean
    bad = subprocess.run(lint + ["misspelt.yml"], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=120)
    version = subprocess.run(["ansible-lint", "--version"], env=env, capture_output=True,
                             text=True, timeout=60).stdout
    if bad.returncode == 0 and not re.match(r"ansible-lint 6\.", version):
        # Seen with Debian 13's ansible-lint 25.2: it passes the misspelt
        # option, where 6.13 (Debian 12) loads the module and fails it.
        pytest.skip("%s does not check this collection's options: %s"
                    % (version.split(" using")[0].strip(), bad.stderr.strip()[-200:]))
    assert bad.returncode != 0, bad
    assert re.search(r"misspelt\.yml:6:.*args\[module\].*Unsupported parameters for "
                     r"\(?zem\.stream_ctrl\.stream\)? module: gop_lenght", bad.stdout), bad
