/*
 * Typed arrays: native arrays of one element type for pointer arguments and
 * members. An array made by its constructor knows its count and refuses
 * indexes beyond it; one seen through frompointer designates memory it does
 * not own and has no count.
 */
%define VZ_PY_ARRAY(TYPE, VTYPE, NAME)
%{
typedef TYPE NAME;
%}
/* Declared for the constructor's own name, before its class, or SWIG never
 * applies it: an impossible count raises MemoryError instead of giving None. */
%exception NAME::NAME {
  $action
  if (!result) { PyErr_NoMemory(); SWIG_fail; }
}
typedef struct {} NAME;
%extend NAME {
  NAME(size_t nelements) { return (NAME *)vz_py_array_new(nelements, sizeof(TYPE)); }
  ~NAME() { vz_py_array_free(self); }
  VTYPE __getitem__(size_t vz_index) { return self[vz_index]; }
  void __setitem__(size_t vz_index, VTYPE value) { self[vz_index] = value; }
  TYPE *cast() { return self; }
  static NAME *frompointer(TYPE *t) { return (NAME *)t; }
};
%enddef

%typemap(check) size_t vz_index {
  if (!vz_py_array_index_ok(arg1, $1)) {
    PyErr_SetString(PyExc_IndexError, "index out of range");
    SWIG_fail;
  }
}

VZ_PY_ARRAY(uint8_t, uint8_t, vz_u8_p)
VZ_PY_ARRAY(unsigned short, uint16_t, vz_u16_p)
VZ_PY_ARRAY(unsigned int, uint32_t, vz_u32_p)
VZ_PY_ARRAY(unsigned long long, uint64_t, vz_u64_p)
VZ_PY_ARRAY(signed char, int8_t, vz_i8_p)
VZ_PY_ARRAY(short, int16_t, vz_i16_p)
VZ_PY_ARRAY(int, int32_t, vz_i32_p)
VZ_PY_ARRAY(long long, int64_t, vz_i64_p)
VZ_PY_ARRAY(float, float, vz_f32_p)
VZ_PY_ARRAY(double, double, vz_f64_p)

/* Float arrays stand wherever a float or double pointer is expected. */
%types(vz_f32_p = float);
%types(vz_f64_p = double);
