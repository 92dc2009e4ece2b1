"""The float-array helpers as every class sees them, through Rank."""

import types

import numpy as np
import pytest

import quibre._quibre as q
from conftest import note_of

GATE = (
    "expected a floating-point NumPy array (float16/float32/float64), got {}; quibre rank/sign-transforms real vectors "
    "and converts them to float32 at the boundary — boolean, integer, complex, object, and string arrays are rejected "
    "(a {{0, 1}} or narrow-integer vector rank-transforms to a degenerate index artefact, not a meaningful ordinal "
    "signal; call .astype(np.float32) to opt in deliberately)"
)
NONCONTIG = (
    "expected a C-contiguous NumPy array; got non-contiguous input. Use np.ascontiguousarray(x, dtype=np.float32) if "
    "you intend to make a copy."
)
NONFINITE = "input contains NaN or infinity; quibre requires all-finite f32 embeddings"

X = np.arange(48, dtype=np.float32).reshape(6, 8)


@pytest.mark.parametrize(
    "value, exc, message",
    [
        (X.astype(np.int64), TypeError, GATE.format("int64")),
        (X > 3, TypeError, GATE.format("bool")),
        (X.tolist(), TypeError, GATE.format("a non-array object")),
        (X[0], TypeError, "expected a 2-D float array"),
        (X[:, :7], ValueError, "array width 7 does not match index dimension 8"),
        (np.zeros((0, 9), np.float32), ValueError, "array width 9 does not match index dimension 8"),
        (np.zeros((6, 16), np.float32)[:, ::2], ValueError, NONCONTIG),
        (np.asfortranarray(X.astype(np.float64)), ValueError, NONCONTIG),
        (np.full((2, 8), 1e39), ValueError, NONFINITE),
        (np.where(X == 5, np.nan, X), ValueError, NONFINITE),
        (np.where(X == 5, -np.inf, X).astype(np.float32), ValueError, NONFINITE),
    ],
)
def test_as_f32_2d_refusals(value, exc, message):
    r = q.Rank(8)
    with pytest.raises(exc) as e:
        r.add(value)
    assert str(e.value) == message
    assert note_of(e) == []
    assert len(r) == 0


def test_transposed_square_matrix_is_refused():
    r = q.Rank(6)
    with pytest.raises(ValueError) as e:
        r.add(np.zeros((6, 6), np.float32).T)
    assert str(e.value) == NONCONTIG


@pytest.mark.parametrize(
    "value",
    [
        X[3:4],
        np.zeros((0, 8), np.float32),
        X.astype(">f4"),
        np.where(X == 0, np.float32(-0.0), X),
        np.full((1, 8), 1e-45, np.float32),
    ],
)
def test_accepted_layouts(value):
    r = q.Rank(8)
    r.add(value)
    assert len(r) == len(value)


def test_one_row_column_view_is_accepted():
    r = q.Rank(1 + 1)
    wide = np.arange(12, dtype=np.float32).reshape(1, 12)
    r.add(wide[:, 3:5])
    assert len(r) == 1


MISSING = object()


@pytest.mark.parametrize(
    "flag, accepted",
    [
        (True, True),
        (np.True_, True),
        (False, False),
        (np.False_, False),
        (1, False),
        (np.int64(1), False),
        (1.0, False),
        ("yes", False),
        (None, False),
        (np.array(True), False),
        (MISSING, False),
    ],
)
def test_c_contiguous_flag_must_be_a_true_boolean(flag, accepted):
    """The conversion path reads flags.c_contiguous of an array-like; only a bool or NumPy bool counts."""

    class Like:
        def __array__(self, dtype=None, copy=None):
            return np.ones((2, 8), dtype)

    like = Like()
    like.dtype, like.ndim, like.shape = np.dtype(np.float64), 2, (2, 8)
    like.flags = types.SimpleNamespace() if flag is MISSING else types.SimpleNamespace(c_contiguous=flag)
    r = q.Rank(8)
    if accepted:
        r.add(like)
        assert len(r) == 2
    else:
        with pytest.raises(ValueError) as e:
            r.add(like)
        assert str(e.value) == NONCONTIG
        assert len(r) == 0
