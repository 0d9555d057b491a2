/*
 * The Python module _vezor: the device interface (vezor.h) and the
 * algorithm interface (vzalgo.h) one to one, with numpy arrays for images
 * and Python callables as capture callbacks.
 *
 * Generated in C mode, default proxy mode, with -threads: every call into
 * the library runs with the interpreter lock released. The rules below
 * replace SWIG's stock ones where this module's users rely on other
 * behaviour (32-bit integer rules, array members, ownership, messages).
 */
%module(threads="1") vezor

%begin %{
#define PY_ARRAY_UNIQUE_SYMBOL vz_py_numpy_api
%}

%{
#include <stdint.h>
#include <string.h>

#include "vezor.h"
#include "vzalgo.h"
#include "vz_py_bridge.h"
%}

/* numpy.i: the wrapper uses the array interface that the bridge imports. */
%include "numpy.i"
%numpy_typemaps(unsigned int, NPY_UINT, unsigned short)
%numpy_typemaps(unsigned char, NPY_UBYTE, unsigned int)

%include "vz_py_typemaps.i"
%include "vz_py_funcs.i"
%include "vz_py_bridge.i"
%include "vz_py_guard.i"

/* Python names: the library's without the "vezor_" prefix. */
%rename("%(strip:[vezor_])s") "";

/* The instance-method helper of SWIG's proxy convention leads the method
 * table. */
%native(SWIG_PyInstanceMethod_New) PyObject *vz_py_instance_method_new(PyObject *self, PyObject *func);

%include "vz_py_arrays.i"

/* The version and the capture result codes come before VZ_SEEK_*, which
 * the header defines first. */
%define VZ_PY_CONST(TYPE, NAME)
%ignore NAME;
%rename(NAME) vz_py_const_ ## NAME;
%constant TYPE vz_py_const_ ## NAME = NAME;
%enddef
VZ_PY_CONST(const char *, VZ_NAME)
VZ_PY_CONST(int, VZ_VERSION_MAJOR)
VZ_PY_CONST(int, VZ_VERSION_MINOR)
VZ_PY_CONST(int, VZ_VERSION_REV)
VZ_PY_CONST(const char *, VZ_VERSION_STR)
VZ_PY_CONST(int, VEZOR_ERR_CAP_FRAME_DISCARD)
VZ_PY_CONST(int, VEZOR_ERR_CAP_WRONG_STATE)
VZ_PY_CONST(int, VEZOR_ERR_CAP_CANCEL)
VZ_PY_CONST(int, VEZOR_ERR_CAP_TIMEOUT)
VZ_PY_CONST(int, VEZOR_ERR_CAP_STALL)
VZ_PY_CONST(int, VEZOR_ERR_CAP_ERROR)
VZ_PY_CONST(int, VEZOR_ERR_CAP_EOF)
VZ_PY_CONST(int, VEZOR_ERR_CAP_UNKNOWN)

#define VZ_API
%include "vezor.h"
%include "vzalgo.h"

/* The lens file name writer (see vz_py_funcs.i). */
%inline %{
static char *vz_py_lens_param_filename(vezor_dev_t *dev, char *name_buf, int name_len, bool bin,
                                       bool with_id)
{
    return vezor_lens_param_filename(dev, name_buf, name_len, bin, with_id);
}
%}

/* The two callback setters take a Python callable or a native function. */
%native(cap_set_callback_on_frame_ready) PyObject *vz_py_set_frdy(PyObject *self, PyObject *args);
%native(cap_set_callback_on_error) PyObject *vz_py_set_err(PyObject *self, PyObject *args);

/* The proxy class shows the use case's name as a settable property. */
%pythoncode %{
use_case_info_t.name = property(_vezor.use_case_info_t_name_get, _vezor.use_case_info_t_name_set)
del use_case_info_t.name_set
%}
