"""Builds and installs the vexa package with setuptools:

    pip install --no-build-isolation ./python

The extension is compiled from the library's sources in ../src (the list
in ../CMakeLists.txt, so the two builds cannot drift apart) with the
library's flags, and from vexa/_vexa.cc.  Nothing is fetched: setuptools,
wheel and pybind11 come from the system (Debian: python3-setuptools,
python3-wheel, python3-pybind11, python3-dev).
"""

import os
import re

import pybind11
from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def _root(*parts: str) -> str:
    # Absolute: distutils puts the object of an absolute source under its
    # build directory, but the object of "../src/x.cc" outside it.
    return os.path.join(ROOT, *parts)


def library_sources():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        text = f.read()
    found = re.search(r"set\(VX_LIB_SOURCES\s(.*?)\)", text, re.S)
    if not found:
        raise SystemExit("setup.py: no VX_LIB_SOURCES list in CMakeLists.txt")
    return [_root(name) for name in found.group(1).split()]


def project_version():
    # The one definition of the version, which the library string takes too.
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"project\(\w+ VERSION ([0-9.]+)", f.read())
    if not found:
        raise SystemExit("setup.py: no project VERSION in CMakeLists.txt")
    return found.group(1)


VERSION = project_version()
COMMON_FLAGS = ["-std=c++17", "-fvisibility=hidden", "-Wall", "-Wextra"]
MACROS = [("_FILE_OFFSET_BITS", "64")]

# The library as the CMake build compiles it: no exceptions, no RTTI.
core = (
    "vexa_core",
    {
        "sources": library_sources(),
        "include_dirs": [_root("include"), _root("src")],
        "macros": MACROS + [("VX_VERSION", '"%s"' % VERSION)],
        "cflags": COMMON_FLAGS + ["-fPIC", "-O2", "-fno-exceptions", "-fno-rtti"],
    },
)

setup(
    name="vexa",
    version=VERSION,
    description="Delta compression over libvexa: signatures, deltas and patches",
    packages=["vexa"],
    package_data={"vexa": ["py.typed", "*.pyi"]},
    libraries=[core],
    ext_modules=[
        Extension(
            "vexa._vexa",
            sources=["vexa/_vexa.cc"],
            include_dirs=[_root("include"), pybind11.get_include()],
            define_macros=MACROS,
            extra_compile_args=COMMON_FLAGS + ["-O2"],
            language="c++",
        )
    ],
    python_requires=">=3.8",
    zip_safe=False,
)
