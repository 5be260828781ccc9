"""Tracking-sequence statistics: construction, live views, arithmetic, order and text."""
import math

import numpy as np
import pytest

import tervalon.vision as vision

Float = vision.TrackingSequenceStatisticsFloat
Array2 = vision.TrackingSequenceStatisticsArray2
FIELDS = ["mean", "rmse", "median", "std", "min", "max"]


def test_statistics_construction_and_defaults():
    s = Float()
    assert [getattr(s, f) for f in FIELDS] == [0.0] * 6
    s = Float(1.0, max=5.0)
    assert [getattr(s, f) for f in FIELDS] == [1.0, 0.0, 0.0, 0.0, 0.0, 5.0]
    a = Array2()
    for f in FIELDS:
        np.testing.assert_array_equal(getattr(a, f), [0.0, 0.0])
    with pytest.raises(TypeError):
        Float("x")
    with pytest.raises(TypeError):
        Array2(mean=[1.0, 2.0, 3.0])


def test_array2_fields_are_live_read_only_views():
    a = Array2()
    view = a.mean
    a.mean = [1.0, 2.0]
    np.testing.assert_array_equal(view, [1.0, 2.0])
    with pytest.raises(ValueError, match="read-only"):
        view[0] = 3.0
    del a
    np.testing.assert_array_equal(view, [1.0, 2.0])  # the view keeps its record alive


def test_statistics_arithmetic():
    a = Float(1, 2, 3, 4, 5, 6)
    b = Float(10, 20, 30, 40, 50, 60)
    assert [getattr(a + b, f) for f in FIELDS] == [11, 22, 33, 44, 55, 66]
    difference = a - b
    assert [getattr(difference, f) for f in FIELDS] == [-9, -18, -27, -36, -45, -54]
    assert [getattr(abs(difference), f) for f in FIELDS] == [getattr(difference.abs_values(), f) for f in FIELDS]
    assert abs(difference).mean == 9
    p = Array2(mean=[1.0, -2.0])
    np.testing.assert_array_equal((p + p).mean, [2.0, -4.0])
    np.testing.assert_array_equal(abs(p).mean, [1.0, 2.0])


def test_statistics_order_and_text():
    better, worse = Float(rmse=1.0), Float(rmse=2.0)
    assert better < worse and not worse < better
    assert (worse > better) == (better < worse)
    with pytest.raises(TypeError):
        better <= worse
    assert str(Float(1, 2.5)) == Float(1, 2.5).to_string() == (
        "mean: 1, rmse: 2.5, median: 0, std: 0, min: 0, max: 0")
    assert str(Array2(mean=[0.5, 2.0])).startswith("mean: [0.5, 2], rmse: [0, 0]")


@pytest.mark.parametrize("operation", [
    lambda: Float() + 1,
    lambda: Float() < None,
    lambda: Float() + Array2(),
])
def test_statistics_refuse_foreign_operands(operation):
    with pytest.raises(TypeError):
        operation()


def test_statistics_keep_nan():
    s = Float(mean=float("nan"))
    assert math.isnan(s.mean)
