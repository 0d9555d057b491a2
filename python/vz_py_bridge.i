/*
 * The part of the bridge that needs SWIG's runtime (proxy objects and type
 * descriptors): helpers of the typemaps, the callback setters' dispatchers
 * and the module's start-up.
 */

%header %{
/* ---- small helpers of the typemaps ---- */

static size_t vz_py_strnlen(const char *s, size_t n)
{
    const char *z = (const char *)memchr(s, 0, n);
    return z ? (size_t)(z - s) : n;
}

static void vz_py_bytes_fill(uint8_t *dst, size_t n, PyObject *bytes)
{
    size_t len = (size_t)PyBytes_GET_SIZE(bytes);
    if (len > n)
        len = n;
    memcpy(dst, PyBytes_AS_STRING(bytes), len);
    memset(dst + len, 0, n - len);
}

/* Text of at most n - 1 bytes from bytes, a char proxy or None (empty). */
static int vz_py_char_array(PyObject *obj, char *dst, size_t n, swig_type_info *char_ty)
{
    const char *src = NULL;
    size_t len = 0;
    if (obj == Py_None) {
        len = 0;
    } else if (PyBytes_Check(obj)) {
        src = PyBytes_AS_STRING(obj);
        len = (size_t)PyBytes_GET_SIZE(obj);
    } else {
        void *p = NULL;
        if (!SWIG_IsOK(SWIG_ConvertPtr(obj, &p, char_ty, 0)))
            return 0;
        src = (const char *)p;
        len = src ? vz_py_strnlen(src, n) : 0;
    }
    if (len > n - 1)
        return 0;
    if (len)
        memcpy(dst, src, len);
    memset(dst + len, 0, n - len);
    return 1;
}

static char *vz_py_strdup(const char *s)
{
    size_t n = strlen(s) + 1;
    char *d = (char *)malloc(n);
    if (d)
        memcpy(d, s, n);
    return d;
}

static int vz_py_ends_with(const char *s, const char *a, const char *b)
{
    size_t ns = strlen(s), na = strlen(a), nb = strlen(b);
    return ns >= na + nb && !memcmp(s + ns - na - nb, a, na) && !memcmp(s + ns - nb, b, nb);
}

/* "X_member_set": the setter of a record member. */
static int vz_py_is_member_setter(const char *symname, const char *member)
{
    char mid[80];
    snprintf(mid, sizeof mid, "_%s", member);
    return vz_py_ends_with(symname, mid, "_set");
}

static int vz_py_is_getter(const char *symname) { return vz_py_ends_with(symname, "", "_get"); }

static void vz_py_free_array(void *p) { vz_py_array_free(p); }
static void vz_py_free_record(void *p) { free(p); }

/* How a destructor frees its memory: typed arrays through their registry,
 * records with free. */
static void (*vz_py_dealloc_of(const char *symname))(void *)
{
    return strncmp(symname, "delete_vz_", 10) ? vz_py_free_record : vz_py_free_array;
}

/* An array member is copied whole from its source: a typed array known to
 * hold fewer elements is refused (a pointer of unknown length is taken as
 * it comes). */
static int vz_py_array_fits(const void *p, size_t need, const char *fn, const char *member, const char *type)
{
    size_t have = 0;
    if (!vz_py_array_count(p, &have) || have >= need)
        return 1;
    PyErr_Format(PyExc_ValueError, "in method '%s', variable '%s' of type '%s' needs %zu elements, the array holds %zu",
                 fn, member, type, need, have);
    return 0;
}

/* ValueError naming a record member and its type without the pointer. */
static void vz_py_null_member(const char *member, const char *type)
{
    char t[96];
    snprintf(t, sizeof t, "%s", type);
    size_t n = strlen(t);
    if (n >= 2 && !strcmp(t + n - 2, " *"))
        t[n - 2] = 0;
    PyErr_Format(PyExc_ValueError, "invalid null reference in variable '%s' of type '%s'", member, t);
}

/* ---- member proxies keep their record's proxy alive ----
 * The parent's proxy object is chained behind the result as a hidden proxy
 * of a type that no conversion accepts; releasing it drops the parent. */
static swig_type_info vz_py_keep_ty = {"_p_vz_py_keep", "vz_py_keep *", 0, 0, 0, 0};
static SwigPyClientData vz_py_keep_cd;

static PyObject *vz_py_keep_release(PyObject *self, PyObject *obj)
{
    (void)self;
    SwigPyObject *s = (SwigPyObject *)obj;
    PyObject *parent = (PyObject *)s->ptr;
    s->ptr = NULL;
    Py_XDECREF(parent);
    return SWIG_Py_Void();
}

static PyMethodDef vz_py_keep_release_def = {"vz_py_keep_release", vz_py_keep_release, METH_O, NULL};

static void vz_py_chain(PyObject *result, PyObject *held); /* vz_py_guard.i */

static void vz_py_keep_alive(PyObject *result, PyObject *parent)
{
    if (!result || result == Py_None || !parent || parent == Py_None)
        return;
    SwigPyObject *owner = SWIG_Python_GetSwigThis(parent);
    if (owner)
        vz_py_chain(result, (PyObject *)owner);
}

/* ---- proxies ----
 * Every owning proxy holds a reference to the type registry's capsule,
 * which SWIG takes when it makes the proxy and drops when the proxy frees
 * its memory. Proxies of classes that only this module's start-up
 * registered are made without it: take it here. */
static PyObject *vz_py_new_ptr(void *ptr, swig_type_info *ty, int flags)
{
    PyObject *o = SWIG_NewPointerObj(ptr, ty, flags);
    SwigPyClientData *cd = ty ? (SwigPyClientData *)ty->clientdata : NULL;
    if (o && o != Py_None && (flags & SWIG_POINTER_OWN) && cd && cd->pytype)
        Py_XINCREF(Swig_Capsule_global);
    return o;
}

/* ---- lists of records: a tuple of owning copies, None for none; 'own'
 * (or null) makes the texts a copy shows its own (vz_py_recs.h) ---- */
static PyObject *vz_py_copies(const void *room, int count, int cap, size_t size, swig_type_info *ty,
                              int (*own)(void *copy))
{
    if (count <= 0)
        return SWIG_Py_Void();
    if (count > cap)
        count = cap;
    PyObject *t = PyTuple_New(count);
    for (int i = 0; t && i < count; i++) {
        void *copy = malloc(size);
        if (!copy) {
            Py_DECREF(t);
            return PyErr_NoMemory();
        }
        memcpy(copy, (const char *)room + (size_t)i * size, size);
        PyTuple_SET_ITEM(t, i, vz_py_new_ptr(copy, ty, SWIG_POINTER_OWN));
        if (own && !own(copy)) {
            Py_DECREF(t); /* the copies go with their texts */
            return NULL;
        }
    }
    return t;
}

/* ---- parameter batches ---- */
static int vz_py_gone(PyObject *obj); /* vz_py_guard.i */

static int vz_py_param_id(PyObject *obj, int *out)
{
    long v = PyLong_AsLong(obj);
    if (v == -1 && PyErr_Occurred())
        return 0;
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
        return 0;
    }
    *out = (int)v;
    return 1;
}

/* The dict's items are taken first, with references of their own: converting
 * a key may run Python code that changes the dict. */
static vezor_param_item_t *vz_py_param_items_from_dict(PyObject *obj, swig_type_info *val_ty,
                                                       Py_ssize_t *n)
{
    if (!PyDict_Check(obj)) {
        PyErr_SetString(PyExc_ValueError, "Expected a map (dict)");
        return NULL;
    }
    PyObject *pairs = PyDict_Items(obj);
    if (!pairs)
        return NULL;
    *n = PyList_GET_SIZE(pairs);
    vezor_param_item_t *items = (vezor_param_item_t *)calloc(*n ? (size_t)*n : 1, sizeof *items);
    if (!items) {
        Py_DECREF(pairs);
        return (vezor_param_item_t *)PyErr_NoMemory();
    }
    for (Py_ssize_t i = 0; i < *n; i++) {
        PyObject *pair = PyList_GET_ITEM(pairs, i);
        PyObject *key = PyTuple_GET_ITEM(pair, 0), *val = PyTuple_GET_ITEM(pair, 1);
        int id = 0;
        void *p = NULL;
        if (!vz_py_param_id(key, &id)) {
            free(items);
            Py_DECREF(pairs);
            return NULL;
        }
        if (!SWIG_IsOK(SWIG_ConvertPtr(val, &p, val_ty, 0)) || !p || vz_py_gone(val)) {
            free(items);
            Py_DECREF(pairs);
            PyErr_SetString(PyExc_TypeError, "Dict value should be vezor_param_val_u object");
            return NULL;
        }
        items[i].param_id = (vezor_dev_param_e)id;
        items[i].param_val_len = (uint8_t)sizeof(vezor_param_val_u);
        memcpy(&items[i].param_val, p, sizeof(vezor_param_val_u));
    }
    Py_DECREF(pairs);
    return items;
}

static vezor_param_item_t *vz_py_param_items_from_seq(PyObject *obj, Py_ssize_t *n)
{
    if (!PySequence_Check(obj) || (*n = PySequence_Size(obj)) < 0) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "Expected a sequence");
        return NULL;
    }
    vezor_param_item_t *items = (vezor_param_item_t *)calloc(*n ? (size_t)*n : 1, sizeof *items);
    if (!items)
        return (vezor_param_item_t *)PyErr_NoMemory();
    for (Py_ssize_t i = 0; i < *n; i++) {
        PyObject *e = PySequence_GetItem(obj, i);
        int id = 0, ok = e && PyNumber_Check(e);
        if (!ok) {
            free(items);
            Py_XDECREF(e);
            PyErr_Clear();
            PyErr_SetString(PyExc_ValueError, "Sequence elements must be numbers");
            return NULL;
        }
        ok = vz_py_param_id(e, &id);
        Py_DECREF(e);
        if (!ok) {
            free(items);
            return NULL;
        }
        items[i].param_id = (vezor_dev_param_e)id;
    }
    return items;
}

/* The answered values as owning proxies; None when the batch failed (n < 0). */
static PyObject *vz_py_param_values(const vezor_param_item_t *items, Py_ssize_t n,
                                    swig_type_info *val_ty)
{
    if (n < 0)
        return SWIG_Py_Void();
    PyObject *t = PyTuple_New(n);
    for (Py_ssize_t i = 0; t && i < n; i++) {
        vezor_param_val_u *v = (vezor_param_val_u *)malloc(sizeof *v);
        if (!v) {
            Py_DECREF(t);
            return PyErr_NoMemory();
        }
        memcpy(v, &items[i].param_val, sizeof *v);
        PyTuple_SET_ITEM(t, i, vz_py_new_ptr(v, val_ty, SWIG_POINTER_OWN));
    }
    return t;
}
%}

%wrapper %{
/* ---- proxy makers for the callback trampolines ---- */
static PyObject *vz_py_wrap_dev(vezor_dev_t *dev)
{
    PyObject *o = SWIG_NewPointerObj(dev, SWIGTYPE_p_vezor_dev_t, 0);
    vz_py_dev_mark(o, dev); /* a proxy kept past the callback outlives no close */
    return o;
}

static PyObject *vz_py_wrap_frame_copy(const vezor_frame_t *f)
{
    vezor_frame_t *copy = (vezor_frame_t *)malloc(sizeof *copy);
    if (!copy)
        return PyErr_NoMemory();
    memcpy(copy, f, sizeof *copy);
    return vz_py_new_ptr(copy, SWIGTYPE_p_vezor_frame_t, SWIG_POINTER_OWN);
}

static PyObject *vz_py_wrap_voidp(void *p) { return SWIG_NewPointerObj(p, SWIGTYPE_p_void, 0); }

/* ---- SWIG's instance-method helper ---- */
PyObject *vz_py_instance_method_new(PyObject *self, PyObject *func)
{
    (void)self;
    if (PyTuple_Check(func) && !SWIG_Python_UnpackTuple(func, "SWIG_PyInstanceMethod_New", 1, 1, &func))
        return NULL;
    return PyInstanceMethod_New(func);
}

/* ---- the callback setters: a native function or a Python callable ---- */
static PyObject *vz_py_set_cb(PyObject *args, int role_err)
{
    static const char *const overload[2] = {
        "Wrong number or type of arguments for overloaded function "
        "'cap_set_callback_on_frame_ready'.\n"
        "  Possible C/C++ prototypes are:\n"
        "    py_vezor_cap_set_callback_on_frame_ready(vezor_dev_t *,PyObject *)\n"
        "    vezor_cap_set_callback_on_frame_ready(vezor_dev_t *,vezor_cap_frdy_f)\n",
        "Wrong number or type of arguments for overloaded function "
        "'cap_set_callback_on_error'.\n"
        "  Possible C/C++ prototypes are:\n"
        "    py_vezor_cap_set_callback_on_error(vezor_dev_t *,PyObject *)\n"
        "    vezor_cap_set_callback_on_error(vezor_dev_t *,vezor_cap_err_f)\n"};
    static const char *const devmsg[2] = {
        "in method 'cap_set_callback_on_frame_ready', argument 1 of type 'vezor_dev_t *'",
        "in method 'cap_set_callback_on_error', argument 1 of type 'vezor_dev_t *'"};
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 2) {
        PyErr_SetString(PyExc_NotImplementedError, overload[role_err]);
        return NULL;
    }
    PyObject *odev = PyTuple_GET_ITEM(args, 0), *ocb = PyTuple_GET_ITEM(args, 1);
    swig_type_info *fty = role_err ? SWIGTYPE_p_f_p_vezor_dev_t_int_p_void__bool
                                   : SWIGTYPE_p_f_p_vezor_dev_t_p_vezor_frame_t__void;
    void *fn = NULL, *pdev = NULL;
    int native = SWIG_IsOK(SWIG_ConvertFunctionPtr(ocb, &fn, fty));
    PyErr_Clear();
    int res = SWIG_ConvertPtr(odev, &pdev, SWIGTYPE_p_vezor_dev_t, 0);
    if (!SWIG_IsOK(res)) {
        PyErr_SetString(SWIG_Python_ErrorType(SWIG_ArgError(res)), devmsg[role_err]);
        return NULL;
    }
    vz_py_hold_t hold = VZ_PY_HOLD_INIT;
    if (!vz_py_take(odev, pdev, &hold, role_err ? "cap_set_callback_on_error" : "cap_set_callback_on_frame_ready",
                    1, "vezor_dev_t *"))
        return NULL;
    vezor_dev_t *dev = (vezor_dev_t *)pdev;
    if (!native && !PyCallable_Check(ocb)) {
        vz_py_release(&hold);
        PyErr_SetString(PyExc_TypeError, "Need a callable object!");
        return NULL;
    }
    (void)vz_dev_take_refused_closed();
    Py_BEGIN_ALLOW_THREADS
    if (native && role_err)
        vezor_cap_set_callback_on_error(dev, (vezor_cap_err_f)fn);
    else if (native)
        vezor_cap_set_callback_on_frame_ready(dev, (vezor_cap_frdy_f)fn);
    else if (role_err)
        py_vezor_cap_set_callback_on_error(dev, ocb);
    else
        py_vezor_cap_set_callback_on_frame_ready(dev, ocb);
    Py_END_ALLOW_THREADS
    const int refused = vz_py_refused_closed(&hold);
    vz_py_release(&hold);
    return refused ? NULL : SWIG_Py_Void();
}

PyObject *vz_py_set_frdy(PyObject *self, PyObject *args)
{
    (void)self;
    return vz_py_set_cb(args, 0);
}

PyObject *vz_py_set_err(PyObject *self, PyObject *args)
{
    (void)self;
    return vz_py_set_cb(args, 1);
}
%}

%init %{
  {
    /* numpy's array interface before anything uses it. */
    if (vz_py_import_numpy() < 0) {
      Py_DECREF(m);
      return NULL;
    }
    /* Capture stops before the interpreter finalises (vz_py_devs.h). */
    if (vz_py_devs_register_exit() < 0) {
      Py_DECREF(m);
      return NULL;
    }
    PyObject *md_ = PyModule_GetDict(m);
    PyObject *modname_ = PyUnicode_FromString("_vezor");
    Py_ssize_t i_;
    /* Calling flags: registration functions take a tuple, the instance-
     * method helper one object. The function objects are made again so that
     * the interpreter calls them by their new flag. */
    for (i_ = 0; SwigMethods[i_].ml_name; i_++) {
      PyMethodDef *def_ = &SwigMethods[i_];
      int flags_ = def_->ml_flags;
      size_t nl_ = strlen(def_->ml_name);
      if (nl_ > 13 && !strcmp(def_->ml_name + nl_ - 13, "_swigregister"))
        flags_ = METH_VARARGS;
      else if (!strcmp(def_->ml_name, "SWIG_PyInstanceMethod_New"))
        flags_ = METH_O;
      if (flags_ != def_->ml_flags) {
        def_->ml_flags = flags_;
        PyObject *f_ = PyCFunction_NewEx(def_, NULL, modname_);
        if (!f_ || PyDict_SetItemString(md_, def_->ml_name, f_) < 0) {
          Py_XDECREF(f_);
          Py_XDECREF(modname_);
          Py_DECREF(m);
          return NULL;
        }
        Py_DECREF(f_);
      }
    }
    Py_XDECREF(modname_);
    /* Destructors of every class, so that proxies owning memory free it even
     * when no proxy class has registered itself. */
    for (i_ = 0; i_ < (Py_ssize_t)swig_module.size; i_++) {
      swig_type_info *ty_ = swig_module.types[i_];
      const char *cls_ = ty_->name;
      char del_[96];
      if (ty_->clientdata || strncmp(cls_, "_p_", 3))
        continue;
      cls_ += 3;
      if (!strncmp(cls_, "vezor_", 6))
        cls_ += 6;
      snprintf(del_, sizeof del_, "delete_%s", cls_);
      PyObject *destroy_ = PyDict_GetItemString(md_, del_);
      if (!destroy_)
        continue;
      SwigPyClientData *cd_ = (SwigPyClientData *)calloc(1, sizeof *cd_);
      if (!cd_) {
        Py_DECREF(m);
        return PyErr_NoMemory();
      }
      Py_INCREF(destroy_);
      cd_->destroy = destroy_;
      cd_->delargs = 0;
      cd_->pytype = SwigPyObject_type();
      Py_INCREF((PyObject *)cd_->pytype);
      SWIG_TypeClientData(ty_, cd_); /* kept to the end: proxies freed late still find it */
    }
    /* A uint8_t array's pointer shows as uint8_t *, the name its class
     * gives it (the equivalent names stay, for look-ups by any of them). */
    if (SWIGTYPE_p_unsigned_char == &_swigt__p_unsigned_char)
      _swigt__p_unsigned_char.str = "uint_fast8_t *|uint_least8_t *|unsigned char *|uint8_t *";
    vz_py_keep_cd.destroy = PyCFunction_NewEx(&vz_py_keep_release_def, NULL, NULL);
    vz_py_keep_cd.pytype = SwigPyObject_type();
    vz_py_keep_ty.clientdata = &vz_py_keep_cd;
    {
      vz_py_hooks_t hooks_ = {vz_py_wrap_dev, vz_py_wrap_frame_copy, vz_py_wrap_voidp};
      vz_py_bridge_set_hooks(&hooks_);
    }
  }
%}
