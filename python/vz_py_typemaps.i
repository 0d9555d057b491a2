/*
 * Conversion rules of _vezor that differ from SWIG's stock typemaps.
 *
 * Every check runs in an "in" or "check" typemap, that is with the
 * interpreter lock held and before the library is called; the "memberin"
 * copies run with the lock released and cannot fail.
 */
%include <stdint.i>

/* ---- unsigned scalars ----
 * The plain conversion of the 32-bit interpreter: an int in the signed
 * 32-bit range whose low bits are stored; 32-bit values read back signed. */
%typemap(in) uint8_t, uint16_t, uint32_t {
  long plain_ = 0;
  if (!vz_py_plain_long($input, &plain_)) SWIG_fail;
  $1 = ($1_ltype)(unsigned long)plain_;
}
%typemap(typecheck, precedence=SWIG_TYPECHECK_INTEGER) uint8_t, uint16_t, uint32_t "$1 = PyLong_Check($input);";
%typemap(out) uint32_t "$result = PyLong_FromLong((long)(int32_t)$1);";

/* ---- records and arrays passed by pointer ----
 * An accessor refuses a null record or array, one that was deleted and one
 * of a closing or closed device before it touches memory, and counts itself
 * on the device whose memory it shows until its wrapper is done (the count
 * is released by "freearg", after the result is built). A destructor
 * accepts None, frees only what its proxy owned (the ownership flag is read
 * while the proxy gives it up) and leaves the proxy without an address; it
 * refuses a record the library still uses as an open device, and a deleted
 * device record takes the callables kept for it along. A record another
 * call uses is freed when the last such call returns (vz_py_recs.h). */
%typemap(in, noblock=1) SWIGTYPE *self (void *argp = 0, int res = 0, int own = 0, PyObject *src = 0,
                                        vz_py_hold_t hold = VZ_PY_HOLD_INIT) {
  res = SWIG_Python_ConvertPtrAndOwn($input, &argp, $descriptor, %convertptr_flags, &own);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  if (!($disown) && !argp) {
    %argument_nullref("$type", $symname, $argnum);
  }
  if (!($disown)) {
    src = $input;
    if (!vz_py_take($input, argp, &hold, "$symname", $argnum, "$type")) SWIG_fail;
  }
  if (($disown) && (own & SWIG_POINTER_OWN) && vz_py_dev_is_open(argp)) {
    PyErr_SetString(PyExc_ValueError, "device is open");
    SWIG_fail;
  }
  if (($disown) && (own & SWIG_POINTER_OWN)) {
    SWIG_Python_ConvertPtrAndOwn($input, &argp, $descriptor, SWIG_POINTER_DISOWN, 0);
    vz_py_forget_ptr($input, argp);
    vz_py_forget_record(argp);
    if ($descriptor == SWIGTYPE_p_vezor_dev_t) vz_py_cb_forget((const vezor_dev_t *)argp);
    if (!vz_py_rec_freeing(argp, sizeof($*1_ltype), vz_py_dealloc_of("$symname"))) own = 0;
  }
  $1 = ($disown) && !(own & SWIG_POINTER_OWN) ? 0 : %reinterpret_cast(argp, $ltype);
}
%typemap(check, noblock=1) SWIGTYPE *self {
  if (!vz_py_recheck(&hold$argnum, src$argnum, argp$argnum, "$symname", $argnum, "$type")) SWIG_fail;
}
%typemap(freearg, noblock=1) SWIGTYPE *self "vz_py_release(&hold$argnum);"

/* Any other pointer argument: SWIG's conversion, then the same refusals and
 * count (None still passes null). */
%typemap(in, noblock=1) SWIGTYPE * (void *argp = 0, int res = 0, PyObject *src = 0,
                                    vz_py_hold_t hold = VZ_PY_HOLD_INIT) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor, $disown | %convertptr_flags);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  src = $input;
  if (!vz_py_take($input, argp, &hold, "$symname", $argnum, "$type")) SWIG_fail;
  $1 = %reinterpret_cast(argp, $ltype);
}
%typemap(freearg, noblock=1) SWIGTYPE * "vz_py_release(&hold$argnum);"

/* A record member given by value: copied from a proxy of its type; None is
 * refused before anything is copied. Function arguments keep None as null.
 * Every argument is checked again once all are converted: converting a
 * later one may have run Python code that closed a device or deleted a
 * record. These two use the locals of the "in" rule above: every other rule
 * that converts a pointer (alone or with its length) brings its own
 * "check" and "freearg", even empty ones, or SWIG would apply these. */
%typemap(check, noblock=1) SWIGTYPE * {
  if (!$1 && vz_py_is_member_setter("$symname", "$1_name")) {
    vz_py_null_member("$1_name", "$1_type");
    SWIG_fail;
  }
  if (!vz_py_recheck(&hold$argnum, src$argnum, argp$argnum, "$symname", $argnum, "$type")) SWIG_fail;
}
/* The device argument of a library function, and, once the call returned,
 * the library's word on it: a call the module let in while the device was
 * open, but that a close on another thread beat to the library, raises as
 * one that began after the close (vz_py_devs.h). A request already inside
 * the library when the close came returns what the library returns. */
%typemap(check, noblock=1) vezor_dev_t *dev {
  if (!vz_py_recheck(&hold$argnum, src$argnum, argp$argnum, "$symname", $argnum, "$type")) SWIG_fail;
  (void)vz_dev_take_refused_closed();
}
%typemap(argout, noblock=1) vezor_dev_t *dev {
  if (vz_py_refused_closed(&hold$argnum)) { Py_XDECREF($result); $result = NULL; SWIG_fail; }
}
%typemap(check) void *, vezor_cap_frdy_f, vezor_cap_err_f "";
%typemap(freearg) void *, vezor_cap_frdy_f, vezor_cap_err_f "";

/* Pointers into a record (member getters) and into an array (cast, and
 * frompointer over such a pointer) keep the record's or array's proxy
 * alive. */
%typemap(out, noblock=1) SWIGTYPE * {
  $result = vz_py_new_ptr(%as_voidptr($1), $descriptor, $owner | %newpointer_flags);
  if (vz_py_is_getter("$symname") || vz_py_ends_with("$symname", "", "_cast") ||
      vz_py_ends_with("$symname", "", "_frompointer"))
    vz_py_keep_alive($result, args);
}

/* ---- character arrays: text of at most N - 1 bytes ---- */
%typemap(in) char [ANY] (char temp[$1_dim0]) {
  if (!vz_py_char_array($input, temp, $1_dim0, SWIGTYPE_p_char)) {
    %argument_fail(SWIG_TypeError, "$type", $symname, $argnum);
  }
  $1 = temp;
}
%typemap(memberin) char [ANY] "memcpy($1, $input, $1_dim0);";
%typemap(check) char [ANY], uint8_t [ANY] "";
%typemap(freearg) char [ANY], uint8_t [ANY] "";
%typemap(out) char [ANY] {
  $result = PyBytes_FromStringAndSize($1, (Py_ssize_t)vz_py_strnlen((const char *)$1, $1_dim0));
}

/* ---- byte arrays: bytes in, bytes up to the first zero byte out ---- */
%typemap(in) uint8_t [ANY] (uint8_t temp[$1_dim0]) {
  if ($input == Py_None) {
    PyErr_SetString(PyExc_ValueError, "invalid null reference in variable '$1_name' of type '$1_type'");
    SWIG_fail;
  }
  if (!PyBytes_Check($input)) {
    %argument_fail(SWIG_TypeError, "$type", $symname, $argnum);
  }
  vz_py_bytes_fill(temp, $1_dim0, $input);
  $1 = temp;
}
%typemap(memberin) uint8_t [ANY] "memcpy($1, $input, $1_dim0);";
%typemap(out) uint8_t [ANY] {
  $result = PyBytes_FromStringAndSize((const char *)$1, (Py_ssize_t)vz_py_strnlen((const char *)$1, $1_dim0));
}

/* ---- arrays copied into members from a typed array or element pointer,
 * counted like any pointer argument while the copy runs ---- */
%define VZ_PY_ARRAY_SOURCE(T)
%typemap(in) T [ANY] (void *argp = 0, int res = 0, PyObject *src = 0, vz_py_hold_t hold = VZ_PY_HOLD_INIT) {
  if ($input == Py_None) {
    PyErr_SetString(PyExc_ValueError, "invalid null reference in variable '$1_name' of type '$1_type'");
    SWIG_fail;
  }
  res = SWIG_ConvertPtr($input, &argp, $descriptor(T *), 0);
  if (!SWIG_IsOK(res) || !argp) {
    %argument_fail(SWIG_TypeError, "$type", $symname, $argnum);
  }
  src = $input;
  if (!vz_py_take($input, argp, &hold, "$symname", $argnum, "$type") ||
      !vz_py_array_fits(argp, $1_dim0, "$symname", "$1_name", "$1_type")) SWIG_fail;
  $1 = (T *)argp;
}
%typemap(check, noblock=1) T [ANY] {
  if (!vz_py_recheck(&hold$argnum, src$argnum, argp$argnum, "$symname", $argnum, "$type")) SWIG_fail;
}
%typemap(freearg, noblock=1) T [ANY] "vz_py_release(&hold$argnum);"
%typemap(memberin) T [ANY] "memcpy($1, $input, sizeof(T) * $1_dim0);";
%enddef

/* 16-bit and float arrays: out as an element pointer into the record. */
VZ_PY_ARRAY_SOURCE(uint16_t)
VZ_PY_ARRAY_SOURCE(float)
%define VZ_PY_PTR_ARRAY_OUT(T)
%typemap(out, noblock=1) T [ANY] {
  $result = SWIG_NewPointerObj(%as_voidptr($1), $descriptor(T *), 0);
  vz_py_keep_alive($result, args);
}
%enddef
VZ_PY_PTR_ARRAY_OUT(uint16_t)
VZ_PY_PTR_ARRAY_OUT(float)

/* 32-bit arrays: from an unsigned int pointer, out as a list. */
VZ_PY_ARRAY_SOURCE(uint32_t)
%typemap(out) uint32_t [ANY] {
  $result = PyList_New($1_dim0);
  for (Py_ssize_t i_ = 0; $result && i_ < $1_dim0; i_++)
    PyList_SET_ITEM($result, i_, PyLong_FromUnsignedLong($1[i_]));
}

/* ---- text pointers: the member gets a fresh copy, stored with the lock
 * held beside the module's other copies (vz_py_recs.h); the text it held
 * before is freed only when it is a copy of the module's that nothing can
 * read any more: not while another call uses the record or the library
 * keeps it (an open device's record), and never one the library or the
 * caller put there ---- */
%typemap(check) char *, const char *uri "";
%define VZ_PY_TEXT_MEMBER(NAME)
%typemap(check) char *NAME {
  {
    char *copy_ = $1 ? vz_py_strdup($1) : NULL;
    if ($1 && !copy_) { PyErr_NoMemory(); SWIG_fail; }
    vz_py_text_store(&arg1->NAME, copy_, !vz_py_used_by_others(&hold1) && !vz_py_dev_owning(arg1));
  }
}
%typemap(memberin) char *NAME "";
%enddef
VZ_PY_TEXT_MEMBER(fname)
VZ_PY_TEXT_MEMBER(expath)
VZ_PY_TEXT_MEMBER(fname_replay)
VZ_PY_TEXT_MEMBER(data_fpath)
VZ_PY_TEXT_MEMBER(uri)
VZ_PY_TEXT_MEMBER(vendor)
VZ_PY_TEXT_MEMBER(product)
VZ_PY_TEXT_MEMBER(serial)
VZ_PY_TEXT_MEMBER(name)

/* ---- untyped pointer members: any proxy (which gives up ownership) ---- */
%typemap(in) void *handler, void *lock, void *user_data0, void *user_data1, void *fd, void *frame_data {
  if (!SWIG_IsOK(SWIG_ConvertPtr($input, &$1, 0, SWIG_POINTER_DISOWN))) {
    %argument_fail(SWIG_TypeError, "$type", $symname, $argnum);
  }
}

/* ---- the frequency list: the record takes the array over ---- */
%typemap(in) uint32_t *freq_list (void *argp = 0, int res = 0, PyObject *src = 0,
                                   vz_py_hold_t hold = VZ_PY_HOLD_INIT) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor(uint32_t *), SWIG_POINTER_DISOWN);
  if (!SWIG_IsOK(res)) {
    %argument_fail(SWIG_TypeError, "$type", $symname, $argnum);
  }
  src = $input;
  if (!vz_py_take($input, argp, &hold, "$symname", $argnum, "$type")) SWIG_fail;
  $1 = (uint32_t *)argp;
}
%typemap(check, noblock=1) uint32_t *freq_list {
  if (!vz_py_recheck(&hold$argnum, src$argnum, argp$argnum, "$symname", $argnum, "$type")) SWIG_fail;
}
/* The list a device put there is refused once that device is closing. */
%typemap(out, noblock=1) uint32_t *freq_list {
  $result = vz_py_new_ptr(%as_voidptr($1), $descriptor, 0);
  vz_py_keep_alive($result, args);
  /* The list lies in the calibration member of a device information record. */
  if (vz_py_member_of_dev($result, (const void *)((uintptr_t)arg1 - offsetof(vezor_dev_info_t, calib)), $1) < 0) {
    Py_XDECREF($result); $result = NULL; SWIG_fail;
  }
}

/* ---- texts: read under the stores' mutex (a device's texts that a call
 * put into a caller's record are the module's copies by then) ---- */
%define VZ_PY_TEXT_OUT(NAME)
%typemap(out) char *NAME "$result = vz_py_text_bytes(&arg1->NAME);";
%enddef
VZ_PY_TEXT_OUT(vendor)
VZ_PY_TEXT_OUT(product)
VZ_PY_TEXT_OUT(serial)
VZ_PY_TEXT_OUT(uri)
VZ_PY_TEXT_OUT(data_fpath)
VZ_PY_TEXT_OUT(fname_replay)
VZ_PY_TEXT_OUT(fname)
VZ_PY_TEXT_OUT(expath)
VZ_PY_TEXT_OUT(name)

/* ---- read-only members besides the anonymous records ----
 * The chip name is read-only. Features cannot name a member of an untagged
 * record, so every "name" is made read-only and the use case's name gets
 * its setter back as an extension of the same flat name. */
%immutable name;
%extend vezor_use_case_info_t {
  void name_set(char *name) { (void)self, (void)name; /* stored by the "check" rule */ }
}

/* ---- named records holding a text member: each record keeps copies of
 * its own, so that freeing one never frees the other's text ---- */
%typemap(memberin) vezor_dev_if_info_fil fil, vezor_dev_if_info_t if_info {
  if ($input) {
    $1 = *$input;
    vz_py_texts_copied(&$1, $input, sizeof $1);
  }
}
