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
