"""Monocular depth on 20 RGB images of 640x480: tervalon.vision.monocular_depth against the
same ONNX model run by hand through OpenCV's Python bindings (scale to [0, 1], resize to the
network's 518x518 input, normalise, forward, resize the map back), in the same process.

The model is a generated stand-in for Depth Anything V2 Small (two convolutions, 16 hidden
channels: see tests/python/depth_models.py), written to a temporary folder named by
TERVALON_MODEL_PATH. Run by hand (``make bench``); it prints both times, their ratio and how
far the two sets of depth maps are apart.
"""
import os
import pathlib
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import depth_models  # noqa: E402
from calibration import REPEATS, timed  # noqa: E402  (best of REPEATS runs)

COUNT, WIDTH, HEIGHT = 20, 640, 480
SIZE = depth_models.INPUT_SIZE


def photographs():
    rng = np.random.default_rng(3)
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    base = np.stack([x * 0.4, y * 0.5, (x + y) * 0.2], axis=-1)
    return [((base + rng.integers(0, 60, (HEIGHT, WIDTH, 3))) % 256).astype(np.uint8) for _ in range(COUNT)]


def with_tervalon(md, tervalon, images):
    result = md.estimate_depth(tervalon.SharedImageSet(np.stack(images)), export_point_clouds=False)
    return result.depth_images.numpy()[..., 0]


def with_opencv(cv2, net, images):
    mean = np.array([0.485, 0.456, 0.406], np.float32)
    std = np.array([0.229, 0.224, 0.225], np.float32)
    maps = []
    for image in images:
        rgb = image.astype(np.float32) * np.float32(1 / 255)
        resized = cv2.resize(rgb, (SIZE, SIZE), interpolation=cv2.INTER_LINEAR)
        blob = ((resized - mean) / std).transpose(2, 0, 1)[None].copy()
        net.setInput(blob)
        output = net.forward()
        maps.append(cv2.resize(output.reshape(output.shape[-2:]), (WIDTH, HEIGHT), interpolation=cv2.INTER_LINEAR))
    return np.stack(maps)


def main():
    folder = tempfile.mkdtemp(prefix="tervalon-bench-models-")
    model = pathlib.Path(folder) / depth_models.MODEL_FILE
    depth_models.write_model(model, depth_models.weights(hidden=16))
    os.environ["TERVALON_MODEL_PATH"] = folder

    import tervalon
    from tervalon.vision import monocular_depth as md

    images = photographs()
    ours, our_maps = timed(with_tervalon, md, tervalon, images)
    print(f"{'tervalon.vision':18}{ours:8.3f} s   {COUNT} images of {WIDTH}x{HEIGHT}, best of {REPEATS}")
    try:
        import cv2
    except ImportError:
        print("OpenCV's Python bindings (python3-opencv) are not installed: no comparison")
        return 0
    net = cv2.dnn.readNetFromONNX(str(model))
    theirs, their_maps = timed(with_opencv, cv2, net, images)
    print(f"{'OpenCV ' + cv2.__version__:18}{theirs:8.3f} s")
    difference = np.abs(our_maps - their_maps).max()
    print(f"maps identical: {bool((our_maps == their_maps).all())} (largest difference {difference:.3g})")
    print(f"time ratio (tervalon / OpenCV): {ours / theirs:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
