"""How the wheel is put together. Each extension module exports its init function only and
reaches the core and the binder through the shared libraries in kavrine.libs/, so the process-wide
state (worker pool, process hash keys, internal-failure class, NumPy table) exists once. The
installed distribution names the command line, the stubs and the libraries."""
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

import kavrine

# Every extension module of the wheel, with its init function.
EXTENSIONS = [pytest.param(kavrine, "PyInit_kavrine", id="kavrine")]
SHARED_LIBRARIES = ["libkavrine_core.so", "libkavrine_binding.so"]
LIBS_DIR = os.path.join(os.path.dirname(kavrine.__file__), "kavrine.libs")


def binutils(tool, *args):
    path = shutil.which(tool)
    if path is None:
        pytest.skip(f"binutils' {tool} is not installed")
    return subprocess.run([path, *args], capture_output=True, text=True, check=True).stdout


@pytest.mark.parametrize("module, init", EXTENSIONS)
def test_only_the_init_function_is_exported(module, init):
    out = binutils("nm", "-D", "--defined-only", module.__file__)
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == [init]


@pytest.mark.parametrize("module, init", EXTENSIONS)
def test_built_against_the_stable_abi(module, init):
    assert os.path.basename(module.__file__).endswith(".abi3.so")


@pytest.mark.parametrize("module, init", EXTENSIONS)
def test_module_needs_the_shared_libraries(module, init):
    # A module with its own static copy of the core would not need the libraries, and would have
    # its own pool and keys.
    out = binutils("readelf", "-d", module.__file__)
    needed = {line.split("[")[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line}
    assert set(SHARED_LIBRARIES) <= needed


def test_each_shared_library_is_mapped_once_from_kavrine_libs():
    # The loader resolves each library through the module's $ORIGIN-relative path (whatever
    # LD_LIBRARY_PATH says) and maps it once per process.
    kavrine.jaccard_matrix(b">a\nACGT\n>b\nACGA\n")  # the worker pool exists
    with open("/proc/self/maps") as maps:
        mapped = {fields[5] for fields in (line.split(maxsplit=5) for line in maps) if len(fields) == 6}
    for name in SHARED_LIBRARIES:
        paths = {path.strip() for path in mapped if os.path.basename(path.strip()) == name}
        assert paths == {os.path.realpath(os.path.join(LIBS_DIR, name))}


@pytest.mark.parametrize("name", SHARED_LIBRARIES)
def test_shared_library_exports_only_the_kavrine_namespace(name):
    # Nothing else leaks out to clash with other libraries of the process: no standard-library
    # instantiation, no helper of an anonymous namespace.
    out = binutils("nm", "-D", "--defined-only", os.path.join(LIBS_DIR, name))
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols
    # Mangled names in namespace kavrine (functions, const and ref-qualified members, data) and
    # the type info and vtables of its classes.
    in_namespace = re.compile(r"_Z(N[KRO]*|T[ISV]N)7kavrine")
    assert [s for s in symbols if not in_namespace.match(s)] == []


def test_installed_console_script_points_at_main():
    from importlib import metadata

    try:
        distribution = metadata.distribution("kavrine")
    except metadata.PackageNotFoundError:
        pytest.skip("kavrine is not installed as a distribution (testing a build tree)")
    if Path(distribution.locate_file(Path(kavrine.__file__).name)).resolve() != Path(kavrine.__file__).resolve():
        pytest.skip("the kavrine imported here is a build tree, not the installed distribution")
    scripts = {e.name: e.value for e in distribution.entry_points if e.group == "console_scripts"}
    assert scripts == {"kavrine": "kavrine_cli:main"}
    assert distribution.version == kavrine.__version__
    names = {str(f) for f in distribution.files or []}
    assert {"kavrine-stubs/__init__.pyi", "kavrine_cli/__init__.py", "kavrine_cli/py.typed",
            "kavrine_cli/commands/__init__.py",
            "kavrine.libs/libkavrine_core.so", "kavrine.libs/libkavrine_binding.so"} <= names


@pytest.mark.parametrize("machine, implementation, wanted", [
    ("x86_64", "CPython", True), ("AMD64", "CPython", True), ("aarch64", "CPython", True),
    ("arm64", "CPython", True), ("ppc64le", "CPython", False), ("s390x", "CPython", False),
    ("x86_64", "PyPy", False),
])
def test_default_install_takes_isal_where_it_has_wheels(machine, implementation, wanted):
    # The fast gzip inflater comes with a plain `pip install` on the machines ISA-L ships wheels
    # for; elsewhere the requirement is left out, so that installing never has to build it.
    tomllib = pytest.importorskip("tomllib")
    requirements = pytest.importorskip("packaging.requirements")
    project = tomllib.loads((Path(__file__).parents[1] / "pyproject.toml").read_text())["project"]
    (isal,) = [requirements.Requirement(r) for r in project["dependencies"] if r.startswith("isal")]
    environment = {"platform_machine": machine, "platform_python_implementation": implementation}
    assert isal.marker.evaluate(environment) is wanted
