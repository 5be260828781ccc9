"""Image sets and images: NumPy in and out, layouts, copy semantics, bad input."""

import gc
import re

import numpy as np
import pytest

import tervalon

DTYPES = [np.uint8, np.uint16, np.float32, np.int8, np.int16, np.int32, np.float64]


def pattern(shape, dtype):
    values = np.arange(np.prod(shape)).reshape(shape)
    return (values % 97 - (0 if np.issubdtype(dtype, np.unsignedinteger) else 40)).astype(dtype)


# (input shape, channels_last, expected (N, H, W, C))
LAYOUTS = [
    ((6, 5), None, (1, 6, 5, 1)),
    ((6, 5, 1), None, (1, 6, 5, 1)),
    ((6, 5, 3), None, (1, 6, 5, 3)),
    ((6, 5, 4), None, (1, 6, 5, 4)),
    ((3, 6, 5), None, (3, 6, 5, 1)),  # last axis > 4: a stack of gray images
    ((3, 6, 4), False, (3, 6, 4, 1)),  # forced stack
    ((6, 5, 2), True, (1, 6, 5, 2)),
    ((2, 6, 5, 3), None, (2, 6, 5, 3)),
]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape, channels_last, expected", LAYOUTS)
def test_array_round_trip(shape, channels_last, expected, dtype):
    array = pattern(shape, dtype)
    kwargs = {} if channels_last is None else {"channels_last": channels_last}
    images = tervalon.SharedImageSet(array, **kwargs)
    assert len(images) == expected[0]
    assert (images[0].height, images[0].width, images[0].channels) == expected[1:]
    assert images[0].dtype == np.dtype(dtype)
    out = images.numpy()
    assert out.dtype == np.dtype(dtype)
    np.testing.assert_array_equal(out, array.reshape(expected))


def test_images_of_a_set_hold_their_own_pixels(rgb_image):
    stack = np.stack([rgb_image, 255 - rgb_image])
    images = tervalon.SharedImageSet(stack)
    for index, image in enumerate(images):
        np.testing.assert_array_equal(image.numpy(), stack[index])
    np.testing.assert_array_equal(images[-1].numpy(), stack[1])


@pytest.mark.parametrize("make_view", [
    pytest.param(lambda a: np.asfortranarray(a), id="fortran"),
    pytest.param(lambda a: a[::2, 1::3], id="strided"),
    pytest.param(lambda a: a[::-1, ::-1], id="negative-strides"),
    pytest.param(lambda a: a[..., ::-1], id="channel-view"),
    pytest.param(lambda a: a.transpose(1, 0, 2), id="transposed"),
    pytest.param(lambda a: np.broadcast_to(a[:1], a.shape), id="broadcast"),
])
def test_any_memory_layout_is_read_by_value(rgb_image, make_view):
    view = make_view(rgb_image)
    images = tervalon.SharedImageSet(view)
    np.testing.assert_array_equal(images.numpy()[0], view)
    np.testing.assert_array_equal(tervalon.SharedImage(view).numpy(), view)


def test_gray_stack_from_a_fortran_array(gray16_image):
    stack = np.asfortranarray(np.stack([gray16_image, gray16_image // 2, gray16_image // 3]))
    images = tervalon.SharedImageSet(stack)
    np.testing.assert_array_equal(images.numpy()[..., 0], stack)


def test_pixels_are_copied_in_and_out(rgb_image):
    source = rgb_image.copy()
    images = tervalon.SharedImageSet(source)
    source[:] = 0
    first = images.numpy()
    assert first.flags.owndata and first.flags.writeable and first.flags.c_contiguous
    first[:] = 7
    second = images.numpy()
    np.testing.assert_array_equal(second[0], rgb_image)
    assert not np.shares_memory(first, second)
    image_array = images[0].numpy()
    assert image_array.flags.owndata and image_array.flags.writeable
    image_array[:] = 1
    np.testing.assert_array_equal(images[0].numpy(), rgb_image)


def test_numpy_asarray_and_dtype_argument(rgb_image):
    images = tervalon.SharedImageSet(rgb_image)
    np.testing.assert_array_equal(np.asarray(images), images.numpy())
    as_float = np.asarray(images, dtype=np.float32)
    assert as_float.dtype == np.float32
    np.testing.assert_array_equal(as_float[0], rgb_image.astype(np.float32))
    np.testing.assert_array_equal(np.asarray(images[0]), rgb_image)


def test_add_shares_images_and_copies_arrays(rgb_image):
    images = tervalon.SharedImageSet(rgb_image)
    images.add(images[0])
    images.add(255 - rgb_image)
    assert len(images) == 3
    np.testing.assert_array_equal(images.numpy()[1], rgb_image)
    np.testing.assert_array_equal(images.numpy()[2], 255 - rgb_image)
    # One image in two sets: a change of its placement is seen through both.
    other = tervalon.SharedImageSet()
    other.add(images[0])
    shift = np.eye(4)
    shift[0, 3] = 5.0
    images[0].set_matrix_to_world(shift)
    np.testing.assert_array_equal(other[0].matrix_to_world(), shift)


def test_image_outlives_its_set(rgb_image):
    image = tervalon.SharedImageSet(rgb_image)[0]
    np.testing.assert_array_equal(image.numpy(), rgb_image)


def test_iteration_survives_changes_to_the_set(rgb_image):
    # Iterating over the set's own storage read freed memory once the loop body added images.
    images = tervalon.SharedImageSet(np.zeros((3, 4, 5), np.uint8), channels_last=False)
    seen = []
    for image in images:
        seen.append(image)
        for _ in range(20):
            images.add(rgb_image)
    assert len(seen) == 3 and len(images) == 63
    assert [image.numpy().shape for image in seen] == [(4, 5, 1)] * 3


def test_iteration_survives_the_garbage_collector_adding_images(rgb_image):
    # Making the iterator's list can run the collector before the set has been read: a
    # callback that adds images then wrote past the end of that list.
    images = tervalon.SharedImageSet(np.zeros((64, 4, 5), np.uint8), channels_last=False)
    first = list(images)
    extra = tervalon.SharedImage(rgb_image)
    grown = []

    def grow(phase, info):
        if phase == "start" and len(grown) < 3:
            grown.append(len(images))
            for _ in range(len(images)):
                images.add(extra)

    gc.collect()
    threshold = gc.get_threshold()
    gc.callbacks.append(grow)
    gc.set_threshold(1)
    try:
        seen = [list(images) for _ in range(3)]
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(grow)
    assert len(images) == 512
    for snapshot in seen:
        assert len(snapshot) >= 64 and snapshot[:64] == first and all(image is extra for image in snapshot[64:])


def test_numpy_of_mixed_or_empty_sets_is_refused(rgb_image):
    images = tervalon.SharedImageSet(rgb_image)
    images.add(rgb_image[:10])
    with pytest.raises(ValueError, match="image 1 differs"):
        images.numpy()
    np.testing.assert_array_equal(images[1].numpy(), rgb_image[:10])
    with pytest.raises(ValueError, match="holds no image"):
        tervalon.SharedImageSet().numpy()


BAD_ARRAYS = [
    (None, {}, TypeError, "array must be an image array, not None"),
    ("image.png", {}, TypeError, "not str"),
    ([[1, 2], [3, 4]], {}, TypeError, "dtype int64"),
    (np.zeros((4, 4), bool), {}, TypeError, "dtype bool"),
    (np.zeros((4, 4), np.float16), {}, TypeError, "dtype float16"),
    (np.zeros((4, 4), ">u2"), {}, TypeError, "native byte order"),
    (np.zeros((4, 4), np.complex64), {}, TypeError, "dtype complex64"),
    ([[1, 2], [3]], {}, ValueError, "array must be an image array with a regular shape"),
    (np.zeros(5, np.uint8), {}, ValueError, r"shape \(H, W\).*got \(5,\)"),
    (np.zeros((1, 2, 3, 4, 1), np.uint8), {}, ValueError, r"got \(1, 2, 3, 4, 1\)"),
    (np.zeros((2, 4, 4, 5), np.uint8), {}, ValueError, "5 channels"),
    (np.zeros((6, 5, 8), np.uint8), {"channels_last": True}, ValueError, "8 channels"),
    (np.zeros((2, 4, 4, 3), np.uint8), {"channels_last": False}, ValueError, "3-D arrays only"),
    (np.zeros((0, 4), np.uint8), {}, ValueError, "holds no pixels"),
    (np.zeros((0, 4, 4, 3), np.uint8), {}, ValueError, "holds no pixels"),
    # Broadcast arrays describe pixels they do not hold; copying them once exhausted the
    # machine's memory (one huge image) or ran for hours (a billion small ones).
    (np.broadcast_to(np.uint8(0), (200_000, 200_000)), {}, ValueError, "too large.*more than this machine's"),
    (np.broadcast_to(np.uint8(0), (10**9, 4, 4, 1)), {}, ValueError, "too large.*more than this machine's"),
    (np.broadcast_to(np.uint8(0), (2**31, 1, 1, 1)), {}, ValueError, r"too large: shape \(2147483648, 1, 1, 1\)"),
]


@pytest.mark.parametrize("value, kwargs, error, message", BAD_ARRAYS)
def test_bad_image_arrays_are_refused(value, kwargs, error, message):
    with pytest.raises(error, match=message):
        tervalon.SharedImageSet(value, **kwargs)


# Pixels the machine could hold but the process may not: OpenCV's allocation failure reached
# Python as a RuntimeError in OpenCV's words.
@pytest.mark.parametrize("call", [
    "tervalon.SharedImageSet(np.broadcast_to(np.zeros((1, 1, 1), np.uint8), (2**14, 256, 256)))",
    "tervalon.SharedImageSet(np.broadcast_to(np.zeros((1, 1, 3), np.uint8), (1, 2**28, 3)))",
    "tervalon.SharedImageSet().add(np.broadcast_to(np.zeros((1, 1), np.uint16), (2**15, 2**14)))",
], ids=["stack", "one wide image", "added image"])
def test_images_that_run_out_of_memory_raise_memory_error(errors_under_memory_limit, call):
    error = errors_under_memory_limit({"call": call})["call"]
    assert re.fullmatch(r"MemoryError: (array|image): unable to allocate [\d.]+ GB for a copy of \d+ images? of shape "
                        r"\(.*\)", error), error


def test_bad_single_images_are_refused():
    with pytest.raises(ValueError, match=r"\(H, W\) or \(H, W, C\), got \(2, 3, 4, 1\)"):
        tervalon.SharedImage(np.zeros((2, 3, 4, 1), np.uint8))
    images = tervalon.SharedImageSet()
    with pytest.raises(TypeError, match="image must be"):
        images.add(None)
    with pytest.raises(TypeError, match="image has dtype int64"):
        images.add(np.zeros((3, 3), np.int64))
    assert len(images) == 0


@pytest.mark.parametrize("index", [1, -2, 100])
def test_index_out_of_range(rgb_image, index):
    with pytest.raises(IndexError, match=f"image index {index} out of range for a set of 1"):
        tervalon.SharedImageSet(rgb_image)[index]


def test_spacing_modality_and_kind(rgb_image):
    images = tervalon.SharedImageSet(np.stack([rgb_image, rgb_image]))
    assert images.kind == tervalon.Data.Kind.IMAGESET
    assert images.modality == tervalon.Data.Modality.NA
    images.modality = tervalon.Data.Modality.VIDEO
    assert images.modality == tervalon.Data.Modality.VIDEO
    np.testing.assert_array_equal(images.spacing, [1, 1, 1])
    images.spacing = (0.5, 0.25, 2.0)
    np.testing.assert_array_equal(images[1].spacing, [0.5, 0.25, 2.0])
    assert tervalon.SharedImageSet().spacing is None
    for bad in [(0, 1, 1), (1, -1, 1), (1, 1, float("nan"))]:
        with pytest.raises(ValueError, match="spacing must be three positive finite numbers"):
            images.spacing = bad
    np.testing.assert_array_equal(images.spacing, [0.5, 0.25, 2.0])


def test_reprs(rgb_image, float_image):
    assert repr(tervalon.SharedImageSet(rgb_image)) == \
        "SharedImageSet(size: 1, width: 64, height: 40, channels: 3, type: uint8)"
    assert repr(tervalon.SharedImageSet(np.stack([float_image] * 3))) == \
        "SharedImageSet(size: 3, width: 32, height: 24, channels: 1, type: float32)"
    assert repr(tervalon.SharedImageSet()) == "SharedImageSet(size: 0)"
    assert repr(tervalon.SharedImage(float_image)) == \
        "SharedImage(width: 32, height: 24, channels: 1, type: float32)"
