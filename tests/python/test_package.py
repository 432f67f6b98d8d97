"""The README's Python example against the development server, the module's
command line, and where the library is looked for."""
from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from typing import Any, Dict

import pytest

import zeltosdk

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PACKAGE_DIR = os.path.join(ROOT, "bindings", "python")


def env_with(**extra: str) -> Dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = PACKAGE_DIR + os.pathsep + env.get("PYTHONPATH", "")
    env.update(extra)
    return env


def readme_example() -> str:
    text = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    section = text[text.index("\n## Python\n"):]
    section = section[:section.index("\n## ", 1)]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    assert len(blocks) == 1, "the Python section shows one example"
    return blocks[0]


def test_the_readme_example_runs(server: Any) -> None:
    code = readme_example()
    assert len(code.strip().splitlines()) <= 18
    out = subprocess.run([sys.executable, "-c", code], env=env_with(**server.env()),
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["bob got: hello, room", "alice: invite_accepted_by_peer"]


def test_version_on_the_command_line() -> None:
    out = subprocess.run([sys.executable, "-m", "zeltosdk", "--version"], env=env_with(),
                         capture_output=True, text=True, timeout=30, check=True)
    assert out.stdout.strip() == f"zeltosdk {zeltosdk.version()}"
    assert re.fullmatch(r"\d+\.\d+\.\d+\.\d+", zeltosdk.version())


def test_the_library_is_found_through_the_environment_only_when_set() -> None:
    lib = os.environ.get("ZELTOSDK_LIBRARY")
    assert lib and zeltosdk.library_path() == lib
    out = subprocess.run([sys.executable, "-m", "zeltosdk", "--version"],
                         env=env_with(ZELTOSDK_LIBRARY="/nonexistent/libzeltosdk.so"),
                         capture_output=True, text=True, timeout=30)
    assert out.returncode != 0 and "ZELTOSDK_LIBRARY" in out.stderr


def test_the_library_next_to_the_package_is_found(tmp_path: Any) -> None:
    shutil.copytree(os.path.join(PACKAGE_DIR, "zeltosdk"), tmp_path / "zeltosdk")
    shutil.copy(os.environ["ZELTOSDK_LIBRARY"], tmp_path / "zeltosdk" / "libzeltosdk.so.0.9")
    env = {k: v for k, v in os.environ.items() if k not in ("ZELTOSDK_LIBRARY", "PYTHONPATH")}
    env["PYTHONPATH"] = str(tmp_path)
    out = subprocess.run([sys.executable, "-m", "zeltosdk", "--library"], env=env, cwd=tmp_path,
                         capture_output=True, text=True, timeout=30, check=True)
    assert out.stdout.strip() == str(tmp_path / "zeltosdk" / "libzeltosdk.so.0.9")


def test_the_package_version_is_the_library_version() -> None:
    assert zeltosdk.__version__ == zeltosdk.version()
    lib = os.environ["ZELTOSDK_LIBRARY"]
    # The name the package looks for is the library's soname.
    assert os.path.basename(os.path.realpath(lib)).startswith(zeltosdk._lib.SONAME + ".")


def test_pip_installs_it_offline(tmp_path: Any) -> None:
    if subprocess.run([sys.executable, "-m", "pip", "--version"],
                      capture_output=True).returncode != 0:
        pytest.skip("no pip for this interpreter (Debian: python3-pip)")
    # From a copy: setuptools builds in the source folder.
    source = tmp_path / "source"
    shutil.copytree(PACKAGE_DIR, source, ignore=shutil.ignore_patterns(
        "build", "*.egg-info", "__pycache__"))
    target = tmp_path / "site"
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-build-isolation",
                    "--no-index", "--no-cache-dir", "--target", str(target), str(source)],
                   check=True, capture_output=True, timeout=120)
    assert (target / "zeltosdk" / "py.typed").exists()
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(target)
    out = subprocess.run([sys.executable, "-c", "import zeltosdk; print(zeltosdk.__file__)"],
                         env=env, cwd=tmp_path, capture_output=True, text=True, timeout=30,
                         check=True)
    assert out.stdout.startswith(str(target))
