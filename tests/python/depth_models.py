"""A tiny stand-in for Depth Anything V2 Small, written as an ONNX file, and the same
network evaluated in NumPy, to check the depth pipeline against.

The network: 3x3 convolution (3 -> 4 channels) and ReLU, then a 1x1 convolution with
positive weights and bias 0.5 (so every depth is at least 0.5), squeezed to 1 x H x W as
the real model's output. Input 1 x 3 x H x W with free H and W, or with the sides the
caller fixes.
"""
import numpy as np

MODEL_FILE = "depth_anything_v2_small.onnx"
INPUT_SIZE = 518
MEAN = np.array([0.485, 0.456, 0.406])
STD = np.array([0.229, 0.224, 0.225])


def weights(seed=5, hidden=4):
    rng = np.random.default_rng(seed)
    return {
        "w1": rng.normal(0.0, 0.4, (hidden, 3, 3, 3)).astype(np.float32),
        "b1": rng.normal(0.0, 0.1, hidden).astype(np.float32),
        "w2": rng.uniform(0.2, 1.0, (1, hidden, 1, 1)).astype(np.float32),
        "b2": np.array([0.5], np.float32),
    }


def write_model(path, params=None, input_size=None):
    """Writes the network with `params` (default: weights()) as an opset-11 ONNX file; its
    input's sides are free, or `input_size` (height, width)."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    params = weights() if params is None else params
    hidden = params["w1"].shape[0]
    w1_kernel = list(params["w1"].shape[2:])
    nodes = [
        helper.make_node("Conv", ["image", "w1", "b1"], ["h"], kernel_shape=w1_kernel,
                         pads=[k // 2 for k in w1_kernel] * 2),
        helper.make_node("Relu", ["h"], ["r"]),
        helper.make_node("Conv", ["r", "w2", "b2"], ["d"], kernel_shape=[1, 1]),
        helper.make_node("Squeeze", ["d"], ["depth"], axes=[1]),
    ]
    height, width = input_size if input_size else ("height", "width")
    graph = helper.make_graph(
        nodes, "tiny_depth",
        [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, height, width])],
        [helper.make_tensor_value_info("depth", TensorProto.FLOAT, [1, height, width])],
        [numpy_helper.from_array(params[name], name) for name in ("w1", "b1", "w2", "b2")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 6
    assert hidden == params["w2"].shape[1]
    onnx.save(model, str(path))


def resize_linear(image, width, height):
    """Bilinear resampling with pixel centres aligned and edges clamped, as OpenCV's
    INTER_LINEAR on float images; `image` is (H, W) or (H, W, C)."""
    def taps(size_out, size_in):
        # OpenCV rounds the source positions to float, which shows far from the origin.
        source = ((np.arange(size_out) + 0.5) * (size_in / size_out) - 0.5).astype(np.float32)
        first = np.floor(source).astype(int)
        weight = (source - first).astype(np.float64)
        weight[first < 0] = 0.0
        first[first < 0] = 0
        last = first >= size_in - 1
        weight[last] = 0.0
        first[last] = size_in - 1
        return first, np.minimum(first + 1, size_in - 1), weight

    y0, y1, wy = taps(height, image.shape[0])
    x0, x1, wx = taps(width, image.shape[1])
    image = np.asarray(image, np.float64)
    shape = (-1, 1) + (1,) * (image.ndim - 2)
    wy = wy.reshape(shape)
    wx = wx.reshape((1, -1) + (1,) * (image.ndim - 2))
    top = image[y0][:, x0] * (1 - wx) + image[y0][:, x1] * wx
    bottom = image[y1][:, x0] * (1 - wx) + image[y1][:, x1] * wx
    return top * (1 - wy) + bottom * wy


def resize_cubic(image, width, height):
    """Bicubic resampling (Keys, a = -0.75) with pixel centres aligned and edges clamped, as
    OpenCV's INTER_CUBIC on float images; `image` is (H, W, C)."""
    def taps(size_out, size_in):
        source = ((np.arange(size_out) + 0.5) * (size_in / size_out) - 0.5).astype(np.float32)
        first = np.floor(source).astype(int)
        t = (source - first).astype(np.float64)
        a = -0.75
        weights = np.stack([((a * (t + 1) - 5 * a) * (t + 1) + 8 * a) * (t + 1) - 4 * a,
                            ((a + 2) * t - (a + 3)) * t * t + 1,
                            ((a + 2) * (1 - t) - (a + 3)) * (1 - t) * (1 - t) + 1], axis=-1)
        weights = np.concatenate([weights, 1 - weights.sum(axis=-1, keepdims=True)], axis=-1)
        indices = np.clip(first[:, None] + np.arange(-1, 3), 0, size_in - 1)
        return indices, weights

    rows, row_weights = taps(height, image.shape[0])
    cols, col_weights = taps(width, image.shape[1])
    image = np.asarray(image, np.float64)
    across = np.einsum("hwkc,wk->hwc", image[:, cols], col_weights)
    return np.einsum("hkwc,hk->hwc", across[rows], row_weights)


def free_input_size(height, width, minimum=INPUT_SIZE, patch=14):
    """Depth Anything's input size for an image: aspect ratio kept, both sides at least
    `minimum`, each rounded to the nearest multiple of `patch` (up where that is too small)."""
    scale = max(minimum / height, minimum / width)

    def side(x):
        rounded = int(np.round(x / patch) * patch)
        return rounded if rounded >= minimum else int(np.ceil(x / patch) * patch)
    return side(scale * height), side(scale * width)


def _conv(x, w, b):
    """(C, H, W) convolved with (O, C, k, k), zero padding k // 2."""
    k = w.shape[2]
    pad = k // 2
    padded = np.pad(x, ((0, 0), (pad, pad), (pad, pad)))
    out = np.zeros((w.shape[0],) + x.shape[1:])
    for dy in range(k):
        for dx in range(k):
            window = padded[:, dy:dy + x.shape[1], dx:dx + x.shape[2]]
            out += np.einsum("oc,chw->ohw", w[:, :, dy, dx], window)
    return out + b.reshape(-1, 1, 1)


def network(blob_chw, params=None):
    params = weights() if params is None else params
    hidden = np.maximum(_conv(blob_chw, params["w1"].astype(np.float64), params["b1"].astype(np.float64)), 0.0)
    return _conv(hidden, params["w2"].astype(np.float64), params["b2"].astype(np.float64))[0]


def expected_depth(image, params=None, input_size=None):
    """The depth map of one (H, W, 3|4) image as the pipeline should compute it, for a model
    whose input is `input_size` (height, width), or free when None."""
    scale = {np.dtype(np.uint8): 1 / 255, np.dtype(np.uint16): 1 / 65535}.get(image.dtype, 1.0)
    rgb = image[..., :3].astype(np.float64) * scale
    height, width = input_size or free_input_size(*image.shape[:2])
    resized = resize_cubic(rgb, width, height)
    blob = ((resized - MEAN) / STD).transpose(2, 0, 1)
    return resize_linear(network(blob, params), image.shape[1], image.shape[0])
