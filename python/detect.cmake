# What the Python package needs, looked for before the VX_PYTHON option is
# declared so that its default can follow: Debian's /usr/bin/python3 (the
# interpreter Debian's pybind11 and pytest belong to) unless
# Python_EXECUTABLE names another, its headers (python3-dev) and pybind11's
# CMake package (pybind11-dev).  Sets VX_PYTHON_FOUND.  In a sanitizer build
# the module needs the sanitizer runtimes preloaded into the interpreter
# (scripts/test.sh shows how).
set(VX_PYTHON_FOUND OFF)
if(NOT DEFINED Python_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python_EXECUTABLE /usr/bin/python3)
endif()
find_package(Python 3.8 QUIET COMPONENTS Interpreter Development.Module)
if(Python_FOUND)
  # pybind11 then takes the interpreter found above instead of its own search.
  set(PYBIND11_FINDPYTHON ON)
  find_package(pybind11 2.6 CONFIG QUIET)
  if(pybind11_FOUND)
    set(VX_PYTHON_FOUND ON)
  endif()
endif()
