/*
 * Calling forms of the module functions whose Python shape differs from
 * the C one: buffers, numpy arrays, lists of records, parameter batches.
 */

/* ---- input arrays ----
 * numpy.i's conversion to a contiguous array of the element type takes an
 * array of that type in the other byte order as it is: such an array is
 * converted to native order here, by numpy, like any other object. */
%fragment("vz_py_in_array", "header", fragment="NumPy_Fragments") %{
static PyArrayObject *vz_py_in_array(PyObject *input, int typecode, int *is_new)
{
    PyArrayObject *ary = obj_to_array_contiguous_allow_conversion(input, typecode, is_new);
    if (ary && !PyArray_ISNOTSWAPPED(ary)) {
        PyArrayObject *native =
            (PyArrayObject *)PyArray_FromArray(ary, PyArray_DescrFromType(typecode), NPY_ARRAY_IN_ARRAY);
        if (*is_new)
            Py_DECREF(ary);
        ary = native;
        *is_new = 1;
    }
    return ary;
}
%}

/* A length or count the C parameter cannot hold is refused, naming the
 * parameter, before anything is allocated or converted (an array of zero
 * strides is huge without memory behind it). */
%fragment("vz_py_len_fits", "header", fragment="NumPy_Fragments") %{
static int vz_py_len_fits(uint64_t n, uint64_t max, const char *fn, int argn, const char *type)
{
    if (n <= max)
        return 1;
    PyErr_Format(PyExc_OverflowError, "in method '%s', argument %d of type '%s'", fn, argn, type);
    return 0;
}

/* An array 'input' already is: none of its dimensions may exceed 'max'. */
static int vz_py_dims_fit(PyObject *input, uint64_t max, const char *fn, int argn, const char *type)
{
    if (!is_array(input))
        return 1;
    PyArrayObject *a = (PyArrayObject *)input;
    for (int i = 0; i < PyArray_NDIM(a); i++)
        if (!vz_py_len_fits((uint64_t)PyArray_DIM(a, i), max, fn, argn, type))
            return 0;
    return 1;
}
%}

/* The largest length of each length type: counts cut to 16 bits are cut
 * from a value of the signed 32-bit range, as by the plain conversion. */
%{
#define VZ_PY_LEN_MAX_int INT32_MAX
#define VZ_PY_LEN_MAX_uint32 UINT32_MAX
#define VZ_PY_LEN_MAX_cut16 INT32_MAX
%}

%define VZ_PY_IN_ARRAY1(DATA_TYPE, DATA_TYPECODE, DIM_TYPE, MAX)
%typemap(in, fragment="vz_py_in_array,vz_py_len_fits") (DATA_TYPE *IN_ARRAY1, DIM_TYPE DIM1)
    (PyArrayObject *array = NULL, int is_new_object = 0) {
  npy_intp size[1] = {-1};
  if (is_array($input) && !vz_py_len_fits((uint64_t)PyArray_SIZE((PyArrayObject *)$input), VZ_PY_LEN_MAX_##MAX,
                                          "$symname", $argnum + 1, "$2_type")) SWIG_fail;
  array = vz_py_in_array($input, DATA_TYPECODE, &is_new_object);
  if (!array || !require_dimensions(array, 1) || !require_size(array, size, 1)) SWIG_fail;
  if (!vz_py_len_fits((uint64_t)array_size(array, 0), VZ_PY_LEN_MAX_##MAX, "$symname", $argnum + 1, "$2_type")) SWIG_fail;
  $1 = (DATA_TYPE *)array_data(array);
  $2 = (DIM_TYPE)array_size(array, 0);
}
%typemap(check) (DATA_TYPE *IN_ARRAY1, DIM_TYPE DIM1) "";
%enddef
%define VZ_PY_IN_ARRAY2(DATA_TYPE, DATA_TYPECODE, DIM_TYPE)
%typemap(in, fragment="vz_py_in_array,vz_py_len_fits") (DATA_TYPE *IN_ARRAY2, DIM_TYPE DIM1, DIM_TYPE DIM2)
    (PyArrayObject *array = NULL, int is_new_object = 0) {
  npy_intp size[2] = {-1, -1};
  if (!vz_py_dims_fit($input, INT32_MAX, "$symname", $argnum + 1, "$2_type")) SWIG_fail;
  array = vz_py_in_array($input, DATA_TYPECODE, &is_new_object);
  if (!array || !require_dimensions(array, 2) || !require_size(array, size, 2)) SWIG_fail;
  $1 = (DATA_TYPE *)array_data(array);
  $2 = (DIM_TYPE)array_size(array, 0);
  $3 = (DIM_TYPE)array_size(array, 1);
}
%typemap(check) (DATA_TYPE *IN_ARRAY2, DIM_TYPE DIM1, DIM_TYPE DIM2) "";
%enddef
VZ_PY_IN_ARRAY1(unsigned int, NPY_UINT, unsigned short, cut16)
VZ_PY_IN_ARRAY1(uint16_t, NPY_UINT16, int, int)
VZ_PY_IN_ARRAY1(float, NPY_FLOAT, int, int)
VZ_PY_IN_ARRAY1(unsigned char, NPY_UBYTE, unsigned int, uint32)
VZ_PY_IN_ARRAY2(uint16_t, NPY_UINT16, int)
VZ_PY_IN_ARRAY2(float, NPY_FLOAT, int)

/* ---- byte buffers ----
 * The view is held until the call returns, so a bytearray cannot be resized
 * under the library. The error text names the buffer as the capture calls
 * do, whatever the parameter is called. */
%define VZ_PY_WBUF(PTR, LEN, MAX)
%typemap(in, fragment="vz_py_len_fits") (PTR, LEN) (Py_buffer view, int have = 0) {
  if (PyObject_GetBuffer($input, &view, PyBUF_WRITABLE) < 0) {
    PyErr_Clear();
    %argument_fail(SWIG_TypeError, "(uint8_t *frame_data, uint32_t frame_dlen)", $symname, $argnum);
  }
  have = 1;
  if (!vz_py_len_fits((uint64_t)view.len, MAX, "$symname", $argnum, "(uint8_t *frame_data, uint32_t frame_dlen)")) SWIG_fail;
  $1 = ($1_ltype)view.buf;
  $2 = ($2_ltype)view.len;
}
%typemap(freearg) (PTR, LEN) "if (have$argnum) PyBuffer_Release(&view$argnum);";
%typemap(check) (PTR, LEN) "";
%enddef

%define VZ_PY_RBUF(PTR, LEN, MAX)
%typemap(in, fragment="vz_py_len_fits") (PTR, LEN) (Py_buffer view, int have = 0) {
  if (PyObject_GetBuffer($input, &view, PyBUF_SIMPLE) < 0) {
    PyErr_Clear();
    %argument_fail(SWIG_TypeError, "(uint8_t *src, int src_len)", $symname, $argnum);
  }
  have = 1;
  if (!vz_py_len_fits((uint64_t)view.len, MAX, "$symname", $argnum, "(uint8_t *src, int src_len)")) SWIG_fail;
  $1 = ($1_ltype)view.buf;
  $2 = ($2_ltype)view.len;
}
%typemap(freearg) (PTR, LEN) "if (have$argnum) PyBuffer_Release(&view$argnum);";
%typemap(check) (PTR, LEN) "";
%enddef

VZ_PY_WBUF(uint8_t *buf, uint32_t size, UINT32_MAX)
VZ_PY_WBUF(const uint8_t *frame, uint32_t len, UINT32_MAX)

/* ---- output arrays: the module makes a zeroed numpy array of n elements ----
 * Made before the later arguments are converted; dropped again when one of
 * them fails. */
%define VZ_PY_ARGOUT(PTR, LEN, NPY, MAX)
%typemap(in, fragment="NumPy_Fragments,vz_py_len_fits") (PTR, LEN) (PyObject *array = NULL) {
  npy_intp dims_[1];
  long n_;
  if (!PyLong_Check($input)) {
    PyErr_Format(PyExc_TypeError, "Int dimension expected.  '%s' given.", pytype_string($input));
    SWIG_fail;
  }
  n_ = PyLong_AsLong($input);
  if (n_ == -1 && PyErr_Occurred()) SWIG_fail;
  if (n_ > 0 && !vz_py_len_fits((uint64_t)n_, VZ_PY_LEN_MAX_##MAX, "$symname", $argnum + 1, "$2_type")) SWIG_fail;
  $2 = ($2_ltype)n_;
  dims_[0] = (npy_intp)$2;
  array = PyArray_ZEROS(1, dims_, NPY, 0); /* a short or failed call hands back no old memory */
  if (!array) SWIG_fail;
  $1 = ($1_ltype)array_data(array);
}
%typemap(argout) (PTR, LEN) {
  $result = SWIG_Python_AppendOutput($result, array$argnum);
  array$argnum = NULL;
}
%typemap(freearg) (PTR, LEN) "Py_XDECREF(array$argnum);";
%typemap(check) (PTR, LEN) "";
%enddef

/* ---- records listed into a fixed room: a tuple of owning copies ---- */
%define VZ_PY_LIST(T, PTR, CNT, ROOM, OWN)
%typemap(in, numinputs=0) (T *PTR, int CNT) (T room[ROOM]) {
  memset(room, 0, sizeof room);
  $1 = room;
  $2 = ROOM;
}
%typemap(argout) (T *PTR, int CNT) {
  Py_DECREF($result);
  $result = vz_py_copies(room$argnum, result, ROOM, sizeof(T), $descriptor(T *), OWN);
  if (!$result) SWIG_fail;
}
%typemap(check) (T *PTR, int CNT) "";
%typemap(freearg) (T *PTR, int CNT) "";
%enddef
VZ_PY_LIST(vezor_dev_t, list, room, 16, NULL)
VZ_PY_LIST(vezor_use_case_info_t, list, cnt, 4, vz_py_use_case_own)

/* ---- vezor_dev_get_uri: the module supplies a zeroed buffer of n + 1 ---- */
%typemap(in) (char *buf, int size) (char *text = 0) {
  size_t n_ = 0;
  int ecode_ = SWIG_AsVal_size_t($input, &n_);
  if (SWIG_IsOK(ecode_) && n_ >= INT32_MAX) ecode_ = SWIG_OverflowError;
  if (!SWIG_IsOK(ecode_)) {
    %argument_fail(ecode_, "int", $symname, $argnum);
  }
  text = (char *)calloc(n_ + 1, 1);
  if (!text) { PyErr_NoMemory(); SWIG_fail; }
  $1 = text;
  $2 = (int)n_;
}
%typemap(argout) (char *buf, int size) {
  $result = SWIG_Python_AppendOutput($result, PyBytes_FromStringAndSize(text$argnum, (Py_ssize_t)vz_py_strnlen(text$argnum, (size_t)$2)));
}
%typemap(freearg) (char *buf, int size) "free(text$argnum);";
%typemap(check) (char *buf, int size) "";

/* ---- parameter batches ---- */
%typemap(in) (const vezor_param_item_t *items, int cnt) (vezor_param_item_t *items = 0) {
  Py_ssize_t n_ = 0;
  items = vz_py_param_items_from_dict($input, SWIGTYPE_p_vezor_param_val_u, &n_);
  if (!items) SWIG_fail;
  $1 = items;
  $2 = (int)n_;
}
%typemap(freearg) (const vezor_param_item_t *items, int cnt) "free(items$argnum);";
%typemap(check) (const vezor_param_item_t *items, int cnt) "";

%typemap(in) (vezor_param_item_t *items, int cnt) (vezor_param_item_t *items = 0) {
  Py_ssize_t n_ = 0;
  items = vz_py_param_items_from_seq($input, &n_);
  if (!items) SWIG_fail;
  $1 = items;
  $2 = (int)n_;
}
%typemap(argout) (vezor_param_item_t *items, int cnt) {
  Py_DECREF($result);
  $result = vz_py_param_values(items$argnum, result ? $2 : -1, SWIGTYPE_p_vezor_param_val_u);
  if (!$result) SWIG_fail;
}
%typemap(freearg) (vezor_param_item_t *items, int cnt) "free(items$argnum);";
%typemap(check) (vezor_param_item_t *items, int cnt) "";

/* ---- registers: numpy arrays, counts cut to 16 bits ---- */
%apply (unsigned int *IN_ARRAY1, unsigned short DIM1) { (const uint32_t *vals, uint16_t cnt) };
VZ_PY_ARGOUT(uint32_t *vals, uint16_t cnt, NPY_UINT, cut16)

/* ---- a plain 32-bit int the library does not read ---- */
%apply uint32_t { int32_t unused };

/* ---- frame files ---- */
%apply (uint16_t *IN_ARRAY1, int DIM1) { (const uint16_t *raw, int raw_len) };
%apply (float *IN_ARRAY1, int DIM1) { (const float *dist, int len), (const float *gray, int len),
                                      (const float *pcl, int len) };
VZ_PY_ARGOUT(uint16_t *raw, int cap, NPY_USHORT, int)
VZ_PY_ARGOUT(float *dist, int cap, NPY_FLOAT, int)
VZ_PY_ARGOUT(float *gray, int cap, NPY_FLOAT, int)

/* The tag buffer of a loaded raw frame: None, or a writable buffer of which
 * at most its real size is offered (the length is argument 8). */
%typemap(in) char *tag (Py_buffer view, int have = 0) {
  if ($input == Py_None) {
    $1 = 0;
  } else if (PyObject_GetBuffer($input, &view, PyBUF_WRITABLE) == 0) {
    have = 1;
    $1 = (char *)view.buf;
  } else {
    PyErr_Clear();
    %argument_fail(SWIG_TypeError, "char *", $symname, $argnum);
  }
}
%typemap(freearg) char *tag "if (have$argnum) PyBuffer_Release(&view$argnum);";
%typemap(in) int tag_size {
  int ecode_ = SWIG_AsVal_int($input, &$1);
  if (!SWIG_IsOK(ecode_)) {
    %argument_fail(ecode_, "int", $symname, $argnum);
  }
  if (have7 && (Py_ssize_t)$1 > view7.len) $1 = (int)view7.len;
}

/* ---- algorithms: heights first, as numpy shapes are ---- */
/* Filtered in place: numpy.i's checks, then a writable view held for the
 * call, so that an array over bytes or a read-only map is refused with the
 * buffer protocol's own error. */
%define VZ_PY_INPLACE2(T, NPY)
%typemap(in, fragment="NumPy_Fragments,vz_py_len_fits") (T *dst, int dst_h, int dst_w)
    (PyArrayObject *array = NULL, Py_buffer view, int have = 0) {
  if (!vz_py_dims_fit($input, INT32_MAX, "$symname", $argnum + 1, "int")) SWIG_fail;
  array = obj_to_array_no_conversion($input, NPY);
  if (!array || !require_dimensions(array, 2) || !require_contiguous(array) || !require_native(array)) SWIG_fail;
  if (PyObject_GetBuffer((PyObject *)array, &view, PyBUF_WRITABLE) < 0) SWIG_fail;
  have = 1;
  $1 = ($1_ltype)array_data(array);
  $2 = (int)array_size(array, 0);
  $3 = (int)array_size(array, 1);
}
%typemap(freearg) (T *dst, int dst_h, int dst_w) "if (have$argnum) PyBuffer_Release(&view$argnum);";
%typemap(check) (T *dst, int dst_h, int dst_w) "";
%enddef
VZ_PY_INPLACE2(uint16_t, NPY_USHORT)
VZ_PY_INPLACE2(float, NPY_FLOAT)
%apply (uint16_t *IN_ARRAY2, int DIM1, int DIM2) { (const uint16_t *src, int src_h, int src_w) };
%apply (float *IN_ARRAY2, int DIM1, int DIM2) { (const float *src, int src_h, int src_w) };
/* The library filters nothing when the shapes differ: say so. */
%define VZ_PY_SAME_SHAPE(T)
%typemap(check) (const T *src, int src_h, int src_w) {
  if ($2 != arg2 || $3 != arg3) {
    PyErr_Format(PyExc_ValueError, "in method '$symname', destination of shape (%d, %d) and source of shape (%d, %d) differ",
                 arg2, arg3, $2, $3);
    SWIG_fail;
  }
}
%enddef
VZ_PY_SAME_SHAPE(uint16_t)
VZ_PY_SAME_SHAPE(float)

/* ---- calls during which capture callbacks run: an exception raised by a
 * callable is the call's result; each counts itself inside the library on
 * its device (vz_py_devs.h), and once the exit hook has begun it is
 * refused at once, as the library refuses a request ---- */
%define VZ_PY_REQUEST(FN, REFUSED)
%exception FN {
  if (vz_py_request_enter(&hold1)) {
    $action
    vz_py_request_leave(&hold1);
  } else {
    result = REFUSED;
  }
}
%enddef
VZ_PY_REQUEST(vezor_cap_get_frames, -1)
VZ_PY_REQUEST(vezor_cap_get_frame, -1)
VZ_PY_REQUEST(vezor_cap_snapshot, false)
%typemap(ret) int vezor_cap_get_frames, int vezor_cap_get_frame, bool vezor_cap_snapshot {
  if (PyErr_Occurred()) { Py_XDECREF($result); $result = NULL; SWIG_fail; }
}

/* ---- records returned by the library: the argument's proxy stays alive ----
 * An opened device's proxy, and a caller's record it was opened from, are
 * the module's to watch: calls on them raise once the device is closed. */
%typemap(out, noblock=1) vezor_dev_t *vezor_dev_open {
  if ($1 && $1 == arg1 && vz_py_free_pending(arg1)) {
    /* The record was deleted while it opened: no device outlives it. */
    Py_BEGIN_ALLOW_THREADS
    vezor_dev_close($1);
    Py_END_ALLOW_THREADS
    $1 = NULL;
  }
  $result = SWIG_NewPointerObj(%as_voidptr($1), $descriptor, 0);
  if ($1 && $1 == arg1) vz_py_keep_alive($result, swig_obj[0]);
  vz_py_opened($result, $1, $1 && $1 == arg1 ? swig_obj[0] : NULL);
  vz_py_open_end(&hold1, arg1);
}
%typemap(out, noblock=1) vezor_dev_t *vezor_dev_open_by_uri, vezor_dev_t *vezor_dev_open_by_fd {
  $result = SWIG_NewPointerObj(%as_voidptr($1), $descriptor, 0);
  vz_py_opened($result, $1, NULL);
}
/* One open of a record at a time, none during its close (vz_py_devs.h).
 * A record open in the module is closed by the module's rule first (the
 * library would close it inside the open, unknown to the module). */
%exception vezor_dev_open {
  if (vz_py_open_begin(&hold1, arg1) && !vz_py_free_pending(arg1) && vz_py_reopen(&hold1)) {
    $action
  } else {
    result = NULL;
  }
}
/* A device open in the module closes by the module's rule (vz_py_devs.h);
 * a closed device's close does nothing. */
%exception vezor_dev_close {
  vz_py_close_call(&hold1, arg1);
}
/* Texts a device put into a caller's record become the record's own copies
 * (vz_py_guard.i); what else it put there, or handed out of its handle,
 * belongs to the device the call counted on (a close may have ended it
 * since the call left the library): refused once that device is closing. */
%typemap(out, noblock=1) vezor_dev_info_t *vezor_dev_get_info {
  if ($1 && !vz_py_info_filled(hold1.state, $1, &hold2)) SWIG_fail;
  $result = SWIG_NewPointerObj(%as_voidptr($1), $descriptor, 0);
  if ($1 && $1 == arg2) vz_py_keep_alive($result, swig_obj[1]);
}
/* None passes null: nothing was filled. */
%typemap(argout, noblock=1) vezor_cap_cfg_t *cfg {
  if ($1 && !vz_py_cfg_filled($1, &hold$argnum)) { Py_XDECREF($result); $result = NULL; SWIG_fail; }
}
%typemap(argout, noblock=1) vezor_use_case_info_t *info {
  if ($1 && !vz_py_texts_own((char **const[]){&$1->name}, 1, !vz_py_used_by_others(&hold$argnum))) {
    Py_XDECREF($result); $result = NULL; SWIG_fail;
  }
}
/* A configuration the library only reads keeps the texts it has. */
%typemap(argout) const vezor_cap_cfg_t *cfg "";
/* Until its texts are the module's copies, a filled record shows memory of
 * the device: a close waits for the call. */
%typemap(check, noblock=1) vezor_cap_cfg_t *cfg, vezor_dev_info_t *info {
  if (!vz_py_recheck(&hold$argnum, src$argnum, argp$argnum, "$symname", $argnum, "$type")) SWIG_fail;
  if ($1) vz_py_reading(&hold1, $1);
}
%typemap(check, noblock=1) const vezor_cap_cfg_t *cfg {
  if (!vz_py_recheck(&hold$argnum, src$argnum, argp$argnum, "$symname", $argnum, "$type")) SWIG_fail;
}
%typemap(out, noblock=1) vezor_lens_calib_cfg_t *vezor_lens_calib_config_get {
  $result = SWIG_NewPointerObj(%as_voidptr($1), $descriptor, 0);
  if ($1 && hold1.state) vz_py_chain($result, hold1.state);
}

/* ---- frame getters, point clouds, colour maps, lens functions ---- */
VZ_PY_RBUF(const uint8_t *raw, int raw_len, INT32_MAX)
VZ_PY_ARGOUT(uint16_t *dst, int dst_len, NPY_USHORT, int)
VZ_PY_ARGOUT(float *dst, int dst_len, NPY_FLOAT, int)
VZ_PY_ARGOUT(float *pcl, int pcl_len, NPY_FLOAT, int)
VZ_PY_ARGOUT(uint8_t *dst, int dst_size, NPY_UBYTE, int)
/* The re-laid-out raw frame: n bytes, whatever the element type in C. */
VZ_PY_ARGOUT(uint16_t *dst, uint32_t dst_size, NPY_UBYTE, uint32)
%apply (unsigned char *IN_ARRAY1, unsigned int DIM1) { (const uint8_t *raw, uint32_t raw_len) };
%apply (float *IN_ARRAY1, int DIM1) { (const float *dist, int dist_len), (const float *gray, int gray_len),
                                      (const float *src, int count), (const float *src, int src_len) };
%apply (uint16_t *IN_ARRAY1, int DIM1) { (const uint16_t *src, int count), (const uint16_t *src, int src_len) };

/* The lens file name goes through a writer of its own: its buffer is the
 * caller's, unlike the URI's, and its parameters share the URI's names. */
%ignore vezor_lens_param_filename;
%rename(lens_param_filename) vz_py_lens_param_filename;
%typemap(in) char *name_buf (Py_buffer view, int have = 0) {
  if (PyObject_GetBuffer($input, &view, PyBUF_WRITABLE) < 0) {
    PyErr_Clear();
    %argument_fail(SWIG_TypeError, "char *", $symname, $argnum);
  }
  have = 1;
  $1 = (char *)view.buf;
}
%typemap(freearg) char *name_buf "if (have$argnum) PyBuffer_Release(&view$argnum);";
%typemap(in) int name_len {
  int ecode_ = SWIG_AsVal_int($input, &$1);
  if (!SWIG_IsOK(ecode_)) {
    %argument_fail(ecode_, "int", $symname, $argnum);
  }
  if ((Py_ssize_t)$1 > view2.len) $1 = (int)view2.len;
}

/* Library functions that are not part of the module. */
%ignore vezor_lens_param_set;
%ignore vezor_lens_calib_apply;
%ignore al_crc16;
%ignore vezor_param_load_from_dev;
%ignore vezor_calib_bin_data_pk_and_download_ex;

/* The library's own callback setters are reached through the dispatchers. */
%ignore vezor_cap_set_callback_on_frame_ready;
%ignore vezor_cap_set_callback_on_error;
