"""Monocular depth on 20 RGB images of 640x480: tervalon.vision.monocular_depth against the
same ONNX model run by hand through OpenCV's Python bindings (scale to [0, 1], resize bicubic
to Depth Anything's input size for the image, aspect kept and both sides multiples of 14 of at
least 518, normalise, forward, resize the map back), in the same process.

The model is a generated stand-in for Depth Anything V2 Small (two convolutions, 16 hidden
channels: see tests/python/depth_models.py), written to a temporary folder named by
TERVALON_MODEL_PATH and removed afterwards. The peer runs the images in a loop and, with a
network per thread, in a pool of as many threads as cores. Run by hand (``make bench``);
peer time / ours, best of 3 interleaved runs after a warm-up, and how far the two sets of
depth maps are apart.
"""
import os
import pathlib
import sys
import tempfile
import threading

import numpy as np

sys.dont_write_bytecode = True

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import depth_models  # noqa: E402
from _timing import CORES, in_pool, interleaved, row  # noqa: E402

COUNT, WIDTH, HEIGHT = 20, 640, 480
INPUT_HEIGHT, INPUT_WIDTH = depth_models.free_input_size(HEIGHT, WIDTH)


def photographs():
    rng = np.random.default_rng(3)
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    base = np.stack([x * 0.4, y * 0.5, (x + y) * 0.2], axis=-1)
    return [((base + rng.integers(0, 60, (HEIGHT, WIDTH, 3))) % 256).astype(np.uint8) for _ in range(COUNT)]


def with_tervalon(md, tervalon, images):
    result = md.estimate_depth(tervalon.SharedImageSet(np.stack(images)), export_point_clouds=False)
    return result.depth_images.numpy()[..., 0]


def opencv_depth(cv2, net, image):
    mean = np.array([0.485, 0.456, 0.406], np.float32)
    std = np.array([0.229, 0.224, 0.225], np.float32)
    rgb = image.astype(np.float32) * np.float32(1 / 255)
    resized = cv2.resize(rgb, (INPUT_WIDTH, INPUT_HEIGHT), interpolation=cv2.INTER_CUBIC)
    blob = ((resized - mean) / std).transpose(2, 0, 1)[None].copy()
    net.setInput(blob)
    output = net.forward()
    return cv2.resize(output.reshape(output.shape[-2:]), (WIDTH, HEIGHT), interpolation=cv2.INTER_LINEAR)


def main():
    with tempfile.TemporaryDirectory(prefix="tervalon-bench-models-") as folder:
        return compare(folder)


def compare(folder):
    model = pathlib.Path(folder) / depth_models.MODEL_FILE
    depth_models.write_model(model, depth_models.weights(hidden=16))
    os.environ["TERVALON_MODEL_PATH"] = folder

    import tervalon
    from tervalon.vision import monocular_depth as md

    images = photographs()
    try:
        import cv2
    except ImportError:
        print("OpenCV's Python bindings (python3-opencv) are not installed: no comparison")
        return 0
    net = cv2.dnn.readNetFromONNX(str(model))
    # A cv2 network keeps its buffers: a pool needs one network per thread.
    local = threading.local()

    def pooled(image):
        if not hasattr(local, "net"):
            local.net = cv2.dnn.readNetFromONNX(str(model))
        return opencv_depth(cv2, local.net, image)

    ours, loop, pool = interleaved(lambda: with_tervalon(md, tervalon, images),
                                   lambda: np.stack([opencv_depth(cv2, net, image) for image in images]),
                                   lambda: np.stack(in_pool(pooled, images)))
    difference = np.abs(ours[1] - loop[1]).max()
    label = f"monocular depth, {COUNT} images of {WIDTH}x{HEIGHT}"
    row(label, ours[0], loop[0], "cv2.dnn loop", f"maps identical: {bool((ours[1] == loop[1]).all())} "
        f"(largest difference {difference:.3g})")
    row(label, ours[0], pool[0], f"cv2.dnn pool {CORES}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
