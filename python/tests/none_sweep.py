"""Child interpreter of test_safety.py: every public function of _vezor is
called with one to six arguments and None in each position, the other
positions holding values its conversions accept. Each call's label is
printed before the call, so that a crash names it. What each argument must
be is learnt from the module's own refusals: a call with a stand-in object
at every unknown position fails on the first of them, naming what it wants.

Usage: python3 none_sweep.py RECORDING. Prints "call LABEL" before each
call, "raised TYPE LABEL" for an exception of a type listed in ODD, and
last "swept N calls"."""
import os
import re
import sys
import types

import numpy as np

import _vezor as vz

# Exceptions that say the wrapper itself went wrong (an error set without a
# failure result, or a failure without an error).
ODD = (SystemError,)

# Writes to descriptor 0 (an int argument of 0) go nowhere.
null = os.open(os.devnull, os.O_RDONLY)
os.dup2(null, 0)

vz.init(b"")
vz.log_cfg(vz.LOG_LEVEL_NONE, vz.LOG_LEVEL_NONE, vz.LOG_LEVEL_NONE)
DEV = vz.dev_open_by_uri(b"file://" + sys.argv[1].encode())
assert DEV is not None
cfg = vz.new_cap_cfg_t()
vz.cap_cfg_t_cache_frames_cnt_set(cfg, 4)
vz.cap_cfg_t_en_fdev_rewind_set(cfg, True)
assert vz.cap_config_set(DEV, cfg)

STAND_IN = object()
kept = []  # every value made, so that no address is reused under another

TYPED = {"uint8_t": "u8", "unsigned short": "u16", "uint16_t": "u16", "unsigned int": "u32", "uint32_t": "u32",
         "unsigned long long": "u64", "signed char": "i8", "short": "i16", "int": "i32", "long long": "i64",
         "float": "f32", "double": "f64"}
NUMPY = {"float": np.float32, "unsigned short": np.uint16, "unsigned char": np.uint8, "unsigned int": np.uint32}
INTS = {"int", "int8_t", "int16_t", "int32_t", "int64_t", "uint8_t", "uint16_t", "uint32_t", "uint64_t", "size_t"}


def typed_pointer(element):
    arr = getattr(vz, "new_vz_%s_p" % TYPED[element])(16)
    kept.append(arr)
    return getattr(vz, "vz_%s_p_cast" % TYPED[element])(arr)


def record(ctype, fn):
    """A value for a record or typed array of C type 'ctype', or None."""
    name = re.sub(r"^(struct )?(vezor_)?", "", ctype[:-2])
    if name == "dev_t" and not fn.startswith(("dev_t_", "delete_dev_t")):
        return DEV
    # The classes of typedefs named like the struct's tag drop the "_t"
    # (vezor_cmap_cfg_t is cmap_cfg); vezor_param_cap_t's is cap.
    bare = re.sub(r"_t$", "", name)
    names = [name, bare, bare.replace("param_", "")]
    make = next((getattr(vz, "new_" + n) for n in names if hasattr(vz, "new_" + n)), None)
    if make is None:
        return None
    obj = make(16) if name.startswith("vz_") else make()
    kept.append(obj)
    return obj


def candidates(fn, msg):
    """Values worth trying for the argument 'msg' refuses, in order."""
    m = re.search(r"argument \d+ of type '(.+)'$", msg)
    if m:
        t = m.group(1).replace(" const", "")
        if t in INTS or t.endswith("_e"):
            return [0]
        if t in ("float", "double"):
            return [1.0]
        if t == "bool":
            return [True]
        if t in ("char const *", "char *"):
            return [b"", bytearray(16)]
        if re.fullmatch(r"(char|uint8_t) \[\d+\]", t):
            return [b""]
        if t.startswith("("):  # a byte buffer and its length
            return [bytearray(256)]
        if t == "void *":
            arr = vz.new_vz_u8_p(1)
            kept.append(arr)
            return [arr]
        m = re.fullmatch(r"(.+) \[\d+\]", t) or re.fullmatch(r"(.+) \*", t)
        if m and m.group(1) in TYPED and t != "vz_u8_p *":
            return [typed_pointer(m.group(1))]
        if t.endswith(" *"):
            r = record(t, fn)
            return [r] if r is not None else []
        if t.endswith("_f"):  # a native callback pointer
            return [None]
        return [0]  # an enumeration
    m = re.match(r"Array of type '(.+)' required", msg)
    if m and m.group(1) in NUMPY:
        return [np.zeros(4, NUMPY[m.group(1)]), np.zeros((2, 2), NUMPY[m.group(1)])]
    if msg.startswith("Int dimension expected") or msg.endswith("cannot be interpreted as an integer"):
        return [4]
    for word, dtype in (("float", np.float32), ("int", np.uint8)):  # numpy converting a stand-in
        if msg.startswith(word + "() argument must be"):
            return [np.zeros(4, dtype), np.zeros((2, 2), dtype)]
    if msg == "Expected a map (dict)":
        return [{}]
    if msg == "Expected a sequence":
        return [[]]
    if msg == "Need a callable object!":
        return [lambda *a: True]
    return []


calls = 0


def label(fn, args):
    def show(a):
        if a is None:
            return "None"
        if a is STAND_IN:
            return "?"
        if a is DEV:
            return "DEV"
        return type(a).__name__
    return "%s(%s)" % (fn, ", ".join(show(a) for a in args))


def call(fn, args):
    """Calls fn with args after printing its label: the exception, or None."""
    global calls
    text = label(fn, args)
    print("call", text, flush=True)
    calls += 1
    try:
        getattr(vz, fn)(*args)
    except ODD as e:
        print("raised", type(e).__name__, text, str(e).replace("\n", " "), flush=True)
        return e
    except Exception as e:
        return e
    return None


def about_stand_in(msg):
    """Whether a refusal that names no argument was made of a stand-in (else
    of a value tried for the position before it)."""
    return ("'object'" in msg or "unknown type" in msg or
            msg in ("Need a callable object!", "Expected a map (dict)", "Expected a sequence"))


def learn(fn, n):
    """Values for n arguments that fn's conversions accept, or None when fn
    does not take n arguments. A position whose value cannot be learnt
    keeps the stand-in (the positions after it are then not reached)."""
    args = [STAND_IN] * n
    options, number = {}, {}  # per position: values left to try; its number in refusals
    last = None  # the position given a value last
    while any(a is STAND_IN for a in args):
        e = call(fn, args)
        if e is None:
            break
        msg = str(e)
        if re.search(r"expected (at least |at most )?\d+ arguments?, got|takes (no|exactly one) argument|"
                     r"^Wrong number or type of arguments", msg):
            return None
        m = re.search(r"argument (\d+) of type", msg)
        if m:
            refused = last is not None and int(m.group(1)) <= number[last]
        else:
            refused = last is not None and not about_stand_in(msg)
        if refused:
            i = last
        else:
            i = next(k for k, a in enumerate(args) if a is STAND_IN)
            number[i] = int(m.group(1)) if m else (number[last] + 1 if last is not None else 1)
            options[i] = candidates(fn, msg)
        if not options[i]:
            break
        args[i] = options[i].pop(0)
        last = i
    return args


def sweep(fn):
    for n in range(1, 7):
        call(fn, [None] * n)
        # A registration takes any object for its class: nothing to learn.
        args = learn(fn, n) if not fn.endswith("_swigregister") else None
        if args is None:
            continue
        for i in range(n):
            call(fn, args[:i] + [None] + args[i + 1:])


names = sorted(n for n in dir(vz) if not n.startswith("_") and isinstance(getattr(vz, n), types.BuiltinFunctionType))
# A class registered as None loses its destructor: those come last.
last = [n for n in names if n.endswith("_swigregister")]
for fn in [n for n in names if n not in last] + last:
    sweep(fn)
vz.dev_close(DEV)
print("swept", calls, "calls", flush=True)
