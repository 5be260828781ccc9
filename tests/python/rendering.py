"""Photographs of a printed calibration target, made with NumPy alone.

A target image from ``vision.generate_markers`` is a flat print: target coordinates
(millimetres, x right, y down, z = 0) map to its pixels by an affine map. A view of it
through a pinhole camera with OpenCV's distortion model (k1, k2, p1, p2, k3) is rendered by
sending every sample of every camera pixel back through the lens onto the target plane and
sampling the print there (bilinear, several samples per pixel). Pixel centres are at
integer coordinates, as in OpenCV.
"""

import math

import numpy as np


def print_from_target(origin_mm, dpi):
    """Affine map (3x3) from target millimetres to pixels of a generated print whose target
    origin lies ``origin_mm`` (x, y) from the print's top-left corner."""
    scale = dpi / 25.4
    return np.array([[scale, 0.0, origin_mm[0] * scale - 0.5],
                     [0.0, scale, origin_mm[1] * scale - 0.5],
                     [0.0, 0.0, 1.0]])


def rotation(rx, ry, rz):
    """Rotation matrix of angles (radians) about x, then y, then z."""
    cx, sx, cy, sy, cz, sz = math.cos(rx), math.sin(rx), math.cos(ry), math.sin(ry), math.cos(rz), math.sin(rz)
    about_x = np.array([[1, 0, 0], [0, cx, -sx], [0, sx, cx]])
    about_y = np.array([[cy, 0, sy], [0, 1, 0], [-sy, 0, cy]])
    about_z = np.array([[cz, -sz, 0], [sz, cz, 0], [0, 0, 1]])
    return about_z @ about_y @ about_x


def camera_from_target(centre_mm, distance, tilt_x, tilt_y, roll):
    """4x4 pose of a camera that looks at the target point ``centre_mm`` (x, y, 0) from
    ``distance`` millimetres, the target tilted by the given angles (degrees)."""
    r = rotation(math.radians(tilt_x), math.radians(tilt_y), math.radians(roll))
    pose = np.eye(4)
    pose[:3, :3] = r
    pose[:3, 3] = np.array([0.0, 0.0, distance]) - r @ np.array([centre_mm[0], centre_mm[1], 0.0])
    return pose


def distort(normalised, distortion):
    k1, k2, p1, p2, k3 = distortion
    x, y = normalised[..., 0], normalised[..., 1]
    r2 = x * x + y * y
    radial = 1 + k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2
    xd = x * radial + 2 * p1 * x * y + p2 * (r2 + 2 * x * x)
    yd = y * radial + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y
    return np.stack([xd, yd], axis=-1)


def undistort(distorted, distortion, iterations=10):
    """Inverse of :func:`distort` by fixed-point iteration (mild lenses)."""
    k1, k2, p1, p2, k3 = distortion
    x, y = distorted[..., 0].copy(), distorted[..., 1].copy()
    for _ in range(iterations):
        r2 = x * x + y * y
        radial = 1 + k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2
        dx = 2 * p1 * x * y + p2 * (r2 + 2 * x * x)
        dy = p1 * (r2 + 2 * y * y) + 2 * p2 * x * y
        x = (distorted[..., 0] - dx) / radial
        y = (distorted[..., 1] - dy) / radial
    return np.stack([x, y], axis=-1)


def project(points, intrinsic, distortion, camera_from_world):
    """Pixel positions (N, 2) of world points (N, 3)."""
    points = np.asarray(points, dtype=np.float64)
    in_camera = points @ camera_from_world[:3, :3].T + camera_from_world[:3, 3]
    normalised = distort(in_camera[:, :2] / in_camera[:, 2:3], distortion)
    return normalised @ intrinsic[:2, :2].T + intrinsic[:2, 2]


def sample_bilinear(padded, x, y, outside):
    """Bilinear samples of an image given with a border of one ``outside`` pixel."""
    height, width = padded.shape[0] - 2, padded.shape[1] - 2
    x0 = np.floor(x)
    y0 = np.floor(y)
    fx, fy = x - x0, y - y0
    inside = (x0 >= -1) & (x0 < width) & (y0 >= -1) & (y0 < height)
    xi = np.clip(x0 + 1, 0, width).astype(np.intp)
    yi = np.clip(y0 + 1, 0, height).astype(np.intp)
    top = padded[yi, xi] * (1 - fx) + padded[yi, xi + 1] * fx
    bottom = padded[yi + 1, xi] * (1 - fx) + padded[yi + 1, xi + 1] * fx
    return np.where(inside, top * (1 - fy) + bottom * fy, outside)


def camera_rays(intrinsic, distortion, size, samples):
    """Per sample offset, the undistorted rays (height, width, 3) of every pixel."""
    width, height = size
    rows, columns = np.mgrid[0:height, 0:width].astype(np.float64)
    inverse_k = np.linalg.inv(intrinsic)
    offsets = (np.arange(samples) + 0.5) / samples - 0.5
    rays = []
    for dy in offsets:
        for dx in offsets:
            pixels = np.stack([columns + dx, rows + dy, np.ones_like(rows)], axis=-1)
            normalised = undistort((pixels @ inverse_k.T)[..., :2], distortion)
            rays.append(np.concatenate([normalised, np.ones_like(normalised[..., :1])], axis=-1))
    return rays


def render_views(print_image, print_from_target_mm, intrinsic, distortion, poses, size, samples=3, background=96):
    """(N, height, width) uint8 views of the print through the camera, one per pose
    (camera from target, 4x4); ``size`` is (width, height)."""
    rays = camera_rays(intrinsic, distortion, size, samples)
    padded = np.pad(np.asarray(print_image, np.float32), 1, constant_values=background)
    views = []
    for camera_from_world in poses:
        plane_from_normalised = np.linalg.inv(np.asarray(camera_from_world)[:3][:, [0, 1, 3]])
        total = np.zeros(rays[0].shape[:2], np.float64)
        for ray in rays:
            on_plane = ray @ plane_from_normalised.T
            in_front = on_plane[..., 2] > 0
            target = on_plane[..., :2] / np.where(in_front, on_plane[..., 2], 1.0)[..., None]
            on_print = target @ print_from_target_mm[:2, :2].T + print_from_target_mm[:2, 2]
            values = sample_bilinear(padded, on_print[..., 0], on_print[..., 1], background)
            total += np.where(in_front, values, background)
        views.append(np.clip(np.rint(total / len(rays)), 0, 255).astype(np.uint8))
    return np.stack(views)
