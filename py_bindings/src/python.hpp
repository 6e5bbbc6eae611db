// The one place that includes Python.h: limited API of CPython 3.8, stable ABI.
#pragma once

#ifndef Py_LIMITED_API
#error "the module is built against the limited API (Py_LIMITED_API=0x03080000)"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
