"""Helpers shared by the _vezor tests."""
import pytest


def refused(exc, text, fn, *args):
    """Calls fn(*args), which must raise exactly 'exc' with the text 'text'
    (any text when None)."""
    with pytest.raises(exc) as info:
        fn(*args)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text


# Child-interpreter prelude: show(label, fn, *args) prints one line per call,
# the result's type or the exception's type and text; a crash shows as the
# child's exit status.
SHOW = """
        def show(label, fn, *args):
            try:
                r = fn(*args)
                print(label, "->", "None" if r is None else type(r).__name__, flush=True)
            except Exception as e:
                print(label, "!", type(e).__name__, str(e), flush=True)
"""


def lines(out):
    """The child's show() lines as {label: outcome}."""
    return dict(l.split(" ", 1) for l in out.strip().splitlines())
