"""Stereo pairs with known truth, made with NumPy alone.

``chessboard_pairs`` photographs a printed chessboard through two calibrated cameras with
a known pose between them (rendering.render_views for each camera). ``textured_scene``
renders a rectified pair (equal intrinsics, no distortion, baseline along x) of a slanted
textured plane with a textured box in front of it, and returns the true depth of every
left pixel; ``Scene.photograph`` shows that scene through any camera at any pose. Units are
millimetres; the right camera sits at +baseline on the x axis.
"""

import numpy as np

import rendering


def rigid(rotation, translation):
    pose = np.eye(4)
    pose[:3, :3] = rotation
    pose[:3, 3] = translation
    return pose


def chessboard_pairs(printed, print_from_target, left_poses, left_camera, right_camera, right_from_left, size,
                     samples=2):
    """(left views, right views): each (N, height, width) uint8. A camera is (intrinsic,
    distortion); ``left_poses`` are the left camera's poses (camera from target)."""
    left = rendering.render_views(printed, print_from_target, left_camera[0], left_camera[1], left_poses, size,
                                  samples)
    right_poses = [right_from_left @ pose for pose in left_poses]
    right = rendering.render_views(printed, print_from_target, right_camera[0], right_camera[1], right_poses, size,
                                   samples)
    return left, right


def _noise_texture(seed, size=1024):
    rng = np.random.default_rng(seed)
    coarse = rng.uniform(20, 235, (size // 4 + 2, size // 4 + 2))
    fine = rng.uniform(-40, 40, (size + 2, size + 2))
    # Blobs of a few cells with fine grain on top: texture at every scale a matcher looks at.
    ys, xs = np.mgrid[0:size + 2, 0:size + 2] / 4.0
    blobs = rendering.sample_bilinear(np.pad(coarse, 1, mode="edge"), xs, ys, 128.0)
    return np.clip(blobs + fine, 0, 255).astype(np.float32)


class Scene:
    """A plane z = plane_depth + plane_slope * x behind a box [box_min, box_max]."""

    def __init__(self, plane_depth=1000.0, plane_slope=0.25, box_min=(-170.0, -90.0, 700.0),
                 box_max=(30.0, 70.0, 800.0), texture_cell=4.0, seed=7):
        self.plane_depth = plane_depth
        self.plane_slope = plane_slope
        self.box_min = np.asarray(box_min, np.float64)
        self.box_max = np.asarray(box_max, np.float64)
        self.cell = texture_cell
        self.texture = np.pad(_noise_texture(seed), 1, mode="edge")

    def intersect(self, origin, directions):
        """Distance along each direction (z component 1, so it is the depth) and the hit points."""
        # The plane: (o + t d)_z - slope (o + t d)_x = depth.
        denominator = directions[..., 2] - self.plane_slope * directions[..., 0]
        t_plane = (self.plane_depth - origin[2] + self.plane_slope * origin[0]) / denominator
        # The box, by slabs.
        with np.errstate(divide="ignore", invalid="ignore"):
            t1 = (self.box_min - origin) / directions
            t2 = (self.box_max - origin) / directions
        t_near = np.nanmax(np.minimum(t1, t2), axis=-1)
        t_far = np.nanmin(np.maximum(t1, t2), axis=-1)
        hits_box = (t_near <= t_far) & (t_near > 0)
        t = np.where(hits_box & (t_near < t_plane), t_near, t_plane)
        return t, origin + t[..., None] * directions, hits_box & (t_near < t_plane)

    def shade(self, points, on_box):
        """Texture value at the points: the box's faces and the plane each use their own
        coordinates on the texture."""
        x, y, z = points[..., 0], points[..., 1], points[..., 2]
        on_side = on_box & ((np.abs(x - self.box_min[0]) < 1e-6) | (np.abs(x - self.box_max[0]) < 1e-6))
        u = np.where(on_side, z + 300.0, x)
        v = np.where(on_box, y + 200.0, y)
        size = self.texture.shape[0] - 2
        return rendering.sample_bilinear(self.texture, np.mod(u / self.cell + size / 2, size - 1),
                                         np.mod(v / self.cell + size / 2, size - 1), 128.0)

    def render(self, intrinsic, size, camera_x, samples=2):
        """(height, width) uint8 image of a camera at (camera_x, 0, 0) looking along +z."""
        width, height = size
        rows, columns = np.mgrid[0:height, 0:width].astype(np.float64)
        inverse = np.linalg.inv(intrinsic)
        origin = np.array([camera_x, 0.0, 0.0])
        total = np.zeros((height, width))
        offsets = (np.arange(samples) + 0.5) / samples - 0.5
        for dy in offsets:
            for dx in offsets:
                directions = np.stack([columns + dx, rows + dy, np.ones_like(rows)], axis=-1) @ inverse.T
                _, points, on_box = self.intersect(origin, directions)
                total += self.shade(points, on_box)
        return np.clip(np.rint(total / samples ** 2), 0, 255).astype(np.uint8)

    def photograph(self, camera, camera_from_world, size, samples=2):
        """(height, width) uint8 image through any camera (intrinsic, distortion) at any pose."""
        rotation, translation = camera_from_world[:3, :3], camera_from_world[:3, 3]
        centre = -rotation.T @ translation
        rays = rendering.camera_rays(camera[0], camera[1], size, samples)
        total = 0.0
        for ray in rays:
            _, points, on_box = self.intersect(centre, ray @ rotation)
            total = total + self.shade(points, on_box)
        return np.clip(np.rint(total / len(rays)), 0, 255).astype(np.uint8)

    def distance(self, points):
        """Distance of points (N, 3), seen from the origin, to the surface along their lines of sight."""
        points = np.asarray(points, np.float64)
        depth, _, _ = self.intersect(np.zeros(3), points / points[:, 2:3])
        return np.abs(points[:, 2] - depth) * np.linalg.norm(points, axis=1) / points[:, 2]

    def depth(self, intrinsic, size):
        """True depth (height, width) at the left camera's pixel centres."""
        width, height = size
        rows, columns = np.mgrid[0:height, 0:width].astype(np.float64)
        directions = np.stack([columns, rows, np.ones_like(rows)], axis=-1) @ np.linalg.inv(intrinsic).T
        t, _, _ = self.intersect(np.zeros(3), directions)
        return t


def textured_scene(intrinsic, size, baseline, samples=2, **scene):
    """(left, right, true depth of the left pixels) of a rectified pair."""
    world = Scene(**scene)
    return (world.render(intrinsic, size, 0.0, samples), world.render(intrinsic, size, baseline, samples),
            world.depth(intrinsic, size))
