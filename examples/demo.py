"""The main job, end to end on data this script makes itself.

1. A short round trip of an image through PNG and a point cloud through PLY.
2. Camera calibration: print a chessboard with ``vision.generate_markers``, photograph it
   (here: render it with NumPy) through a known camera from several poses, calibrate with
   ``vision.calibrate_camera``, and print the recovered camera next to the truth.
3. Stereo rig: photograph a chessboard with two cameras a known baseline apart and register
   the rig with ``stereo.register_camera``; print the recovered pose next to the truth.
4. Stereo reconstruction: photograph a textured slanted wall with a box in front of it through
   the same rig, reconstruct it with semi-global block matching (``stereo.stereo_reconstruction``
   rectifies the pair with the registration found in 3), and print how far disparity, depth and
   point cloud lie from the truth.
5. Surface: clean the cloud with ``vision.point_cloud_filtering`` (outlier removal,
   subsampling, normals), mesh it with ``vision.poisson_reconstruction`` and
   ``vision.ball_pivoting_surface_reconstruction``, compare the meshes with the true scene and
   save one as PLY.
"""
import math
import pathlib
import sys
import tempfile
import time

import numpy as np

import tervalon
from tervalon import vision
from tervalon.vision import marker_configuration as mc
from tervalon.vision import point_cloud_filtering as pcf
from tervalon.vision import stereo

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import rendering  # noqa: E402  (the NumPy renderer the tests use)
import stereo_rendering  # noqa: E402

IMAGE_SIZE = (800, 600)
TRUE_INTRINSIC = np.array([[900.0, 0.0, 405.0], [0.0, 895.0, 296.0], [0.0, 0.0, 1.0]])
TRUE_DISTORTION = np.array([-0.15, 0.08, 0.0008, -0.0005, 0.0])

# The stereo rig: two slightly different cameras, the right one 120 mm to the right of the
# left one and turned by a few degrees. The left camera's frame is the world (millimetres).
STEREO_SIZE = (640, 480)
LEFT_CAMERA = (np.array([[800.0, 0.0, 320.5], [0.0, 800.0, 239.0], [0.0, 0.0, 1.0]]),
               np.array([-0.1, 0.03, 0.0, 0.0, 0.0]))
RIGHT_CAMERA = (np.array([[790.0, 0.0, 317.0], [0.0, 795.0, 243.0], [0.0, 0.0, 1.0]]),
                np.array([-0.08, 0.02, 0.0003, -0.0005, 0.0]))
RIGHT_FROM_LEFT = stereo_rendering.rigid(rendering.rotation(math.radians(1.0), math.radians(-3.0), math.radians(0.5)),
                                         [-120.0, 2.0, 3.0])


def file_round_trip(folder):
    rows, cols, cell = 7, 9, 24
    tiles = (np.add.outer(np.arange(rows), np.arange(cols)) % 2).astype(np.uint8) * 255
    board = np.kron(tiles, np.ones((cell, cell), np.uint8))
    tervalon.io.save(tervalon.SharedImageSet(board), folder / "board.png")
    loaded = tervalon.io.load(folder / "board.png")[0]
    assert np.array_equal(loaded.numpy()[0, ..., 0], board), "image changed on the way through PNG"

    directions = np.random.default_rng(1).normal(size=(2000, 3))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    tervalon.io.save(tervalon.PointCloud(directions * 0.5, normals=directions), folder / "sphere.ply")
    back = tervalon.io.load(folder / "sphere.ply")[0]
    assert np.allclose(back.points, directions * 0.5) and np.allclose(back.normals, directions)
    print(f"files: PNG and PLY round trips exact ({board.shape[1]}x{board.shape[0]} image, {len(back.points)} points)")


def calibration(folder):
    board = mc.ChessboardInfo()
    board.grid_size = (9, 6)        # inner corners
    board.cell_size = (25.0, 25.0)  # millimetres
    padding, dpi = 10, 25.4 * 8
    printed = vision.generate_markers(board, padding, dpi, output_svg_path=str(folder / "chessboard.svg"))
    print(f"target: {printed!r}, also written as chessboard.svg")

    # The board's first inner corner lies one cell inside the white border.
    print_from_target = rendering.print_from_target((padding + 25.0, padding + 25.0), dpi)
    views = [(0, 0, 0, 560, (0, 0)), (28, 0, 5, 580, (-25, 10)), (-28, 0, -5, 580, (25, -10)),
             (0, 28, 10, 560, (20, 20)), (0, -28, -10, 580, (-20, -20)), (20, 20, 0, 600, (30, 0)),
             (-20, -20, 15, 560, (-30, 0)), (20, -20, -15, 580, (0, 25)), (-20, 20, 3, 560, (0, -25)),
             (10, -32, 0, 600, (20, -15)), (-12, 30, -8, 590, (-15, 15)), (32, 10, 20, 600, (10, 10))]
    poses = [rendering.camera_from_target((100 + dx, 62.5 + dy), distance, tilt_x, tilt_y, roll)
             for tilt_x, tilt_y, roll, distance, (dx, dy) in views]
    started = time.perf_counter()
    photographs = rendering.render_views(printed.numpy()[0, ..., 0], print_from_target, TRUE_INTRINSIC,
                                         TRUE_DISTORTION, poses, IMAGE_SIZE)
    print(f"photographs: {len(photographs)} views of {IMAGE_SIZE[0]}x{IMAGE_SIZE[1]} pixels "
          f"rendered in {time.perf_counter() - started:.1f} s")

    images = tervalon.SharedImageSet(photographs)
    # A lens this mild needs no k3; left free it trades off against k2.
    settings = vision.CameraCalibrationSettings(fix_radial_distortion=[False, False, True])
    started = time.perf_counter()
    result = vision.calibrate_camera(images, board, settings)
    print(f"calibration: {len(result.selected_boards)} views used, mean reprojection error {result.mre:.3f} px, "
          f"{time.perf_counter() - started:.2f} s")

    k = result.intrinsic_matrix
    print()
    print(f"{'':8}{'truth':>10}{'recovered':>12}{'error':>10}")
    for name, truth, recovered in [("fx", TRUE_INTRINSIC[0, 0], k[0, 0]), ("fy", TRUE_INTRINSIC[1, 1], k[1, 1]),
                                   ("cx", TRUE_INTRINSIC[0, 2], k[0, 2]), ("cy", TRUE_INTRINSIC[1, 2], k[1, 2])]:
        print(f"{name:8}{truth:10.2f}{recovered:12.2f}{100 * (recovered - truth) / truth:9.3f}%")
    for name, truth, recovered in zip(["k1", "k2", "p1", "p2", "k3"], TRUE_DISTORTION, result.distortion_vector):
        print(f"{name:8}{truth:10.4f}{recovered:12.4f}")
    print()

    # Compare the two lenses where the board was seen.
    seen = np.concatenate([np.array(points) for points in result.image_points])
    rays = rendering.undistort((seen - TRUE_INTRINSIC[:2, 2]) / np.diag(TRUE_INTRINSIC)[:2], TRUE_DISTORTION)
    lens_error = rendering.distort(rays, result.distortion_vector) - rendering.distort(rays, TRUE_DISTORTION)
    print(f"lens: largest difference of the two distortion models over the seen points "
          f"{np.abs(lens_error).max() * TRUE_INTRINSIC[0, 0]:.3f} px")
    pose_errors = [np.linalg.norm(found[:3, 3] - truth[:3, 3]) for found, truth in
                   zip(result.camera_poses, [poses[i] for i in result.selected_boards])]
    print(f"poses: largest camera position error {max(pose_errors):.2f} mm at about 0.6 m")

    stored = images.components.camera_calibration
    print(f"the image set now carries the calibration: {stored is not None and np.array_equal(stored.intrinsic_matrix, k)}")

    relative = np.abs([k[0, 0] / 900.0 - 1, k[1, 1] / 895.0 - 1, k[0, 2] / 405.0 - 1, k[1, 2] / 296.0 - 1])
    if relative.max() > 0.005 or result.mre > 0.3:
        raise SystemExit("calibration did not recover the camera")


def calibrated(views, camera, registration):
    """An image set that carries its camera's intrinsics (found one camera at a time as in
    the calibration above; here the true ones) and its pose in the world."""
    images = tervalon.SharedImageSet(views)
    calibration = vision.CameraCalibrationDataComponent()
    calibration.intrinsic_matrix, calibration.distortion = camera
    calibration.image_size = np.array(STEREO_SIZE, np.int32)
    calibration.registration = registration
    images.components.add(calibration)
    return images


def angle_degrees(a, b=np.eye(4)):
    return math.degrees(math.acos(np.clip((np.trace(a[:3, :3].T @ b[:3, :3]) - 1) / 2, -1, 1)))


def stereo_registration():
    board = mc.ChessboardInfo()
    board.grid_size = (9, 6)
    board.cell_size = (30.0, 30.0)
    padding, dpi = 10, 25.4 * 8
    printed = vision.generate_markers(board, padding, dpi)[0].numpy()[..., 0]
    # Both cameras must see the whole board: look at a point left of its centre.
    views = [(0, 0, 0, 650, (0, 0)), (20, 0, 5, 650, (-20, 10)), (-20, 0, -5, 700, (20, -10)),
             (0, 20, 8, 650, (40, 10)), (0, -20, -8, 700, (-40, -10)), (15, 15, 0, 680, (0, 0))]
    poses = [rendering.camera_from_target((60 + dx, 75 + dy), distance, tilt_x, tilt_y, roll)
             for tilt_x, tilt_y, roll, distance, (dx, dy) in views]
    started = time.perf_counter()
    left_views, right_views = stereo_rendering.chessboard_pairs(
        printed, rendering.print_from_target((padding + 30.0, padding + 30.0), dpi), poses, LEFT_CAMERA,
        RIGHT_CAMERA, RIGHT_FROM_LEFT, STEREO_SIZE)
    print(f"stereo photographs: {len(poses)} pairs of {STEREO_SIZE[0]}x{STEREO_SIZE[1]} pixels "
          f"rendered in {time.perf_counter() - started:.1f} s")

    # Neither set knows yet where the right camera is.
    left = calibrated(left_views, LEFT_CAMERA, np.eye(4))
    right = calibrated(right_views, RIGHT_CAMERA, np.eye(4))
    started = time.perf_counter()
    rmse = stereo.register_camera(left, right, board)
    found = np.linalg.inv(right.components.camera_calibration.registration)
    print(f"registration: reprojection error {rmse:.3f} px, {time.perf_counter() - started:.2f} s")

    true_shift, found_shift = RIGHT_FROM_LEFT[:3, 3], found[:3, 3]
    print()
    print(f"{'right from left':18}{'truth':>26}{'recovered':>26}")
    print(f"{'baseline (mm)':18}{np.linalg.norm(true_shift):26.2f}{np.linalg.norm(found_shift):26.2f}")
    print(f"{'translation (mm)':18}{np.array2string(true_shift, precision=2):>26}"
          f"{np.array2string(found_shift, precision=2):>26}")
    print(f"{'rotation (deg)':18}{angle_degrees(RIGHT_FROM_LEFT):26.3f}{angle_degrees(found):26.3f}")
    print()
    print(f"rig: the recovered pose is {np.linalg.norm(found_shift - true_shift):.3f} mm and "
          f"{angle_degrees(found, RIGHT_FROM_LEFT):.4f} deg from the truth")
    if angle_degrees(found, RIGHT_FROM_LEFT) > 0.05 or np.linalg.norm(found_shift - true_shift) > 0.6:
        raise SystemExit("registration did not recover the rig")
    return found


def true_disparity(world, result, right_from_left):
    """The disparity each rectified left pixel should have: follow its line of sight to the
    scene and see where the real right camera, turned by its rectification, finds that point."""
    left_rectified = result.left_rectified.components.camera_calibration
    right_rectified = result.right_rectified.components.camera_calibration
    world_from_rectified = left_rectified.registration
    width, height = STEREO_SIZE
    rows, columns = np.mgrid[0:height, 0:width].astype(np.float64)
    pixels = np.stack([columns, rows, np.ones_like(rows)], axis=-1)
    lines = pixels @ np.linalg.inv(left_rectified.intrinsic_matrix).T @ world_from_rectified[:3, :3].T
    _, points, _ = world.intersect(world_from_rectified[:3, 3], lines / lines[..., 2:3])
    # The rectification turned the right camera as the recovered rig placed it.
    rectified_from_right = (np.linalg.inv(right_rectified.registration) @ np.linalg.inv(right_from_left))[:3, :3]
    in_right = points @ RIGHT_FROM_LEFT[:3, :3].T + RIGHT_FROM_LEFT[:3, 3]
    projected = in_right @ rectified_from_right.T @ right_rectified.intrinsic_matrix.T
    return columns - projected[..., 0] / projected[..., 2]


def reconstruction(world, right_from_left):
    started = time.perf_counter()
    left_view = world.photograph(LEFT_CAMERA, np.eye(4), STEREO_SIZE)
    right_view = world.photograph(RIGHT_CAMERA, RIGHT_FROM_LEFT, STEREO_SIZE)
    print(f"scene: a textured wall 0.9-1.1 m away behind a box at 0.7 m, photographed by the rig "
          f"in {time.perf_counter() - started:.1f} s")

    # The photographs are not rectified: the reconstruction does it with the recovered rig.
    left = calibrated(left_view, LEFT_CAMERA, np.eye(4))
    right = calibrated(right_view, RIGHT_CAMERA, np.linalg.inv(right_from_left))
    # The box, the nearest thing, lies about 120 px apart in the two rectified views.
    parameters = stereo.SemiGlobalBlockMatchingParameters(5, num_disparities=128)
    started = time.perf_counter()
    result = stereo.stereo_reconstruction(left, right, reconstruction_parameters=parameters,
                                          export_rectified_images=True)
    print(f"reconstruction: {parameters!r}, {time.perf_counter() - started:.2f} s")

    truth = true_disparity(world, result, right_from_left)
    disparity = np.squeeze(result.disparity.numpy())
    valid = np.isfinite(disparity)
    errors = np.abs(disparity - truth)[valid]
    # The leftmost num_disparities columns and the borders rectification adds have no partner.
    print(f"disparity: {100 * valid.mean():.0f}% of the pixels matched, true disparities "
          f"{truth[valid].min():.0f}-{truth[valid].max():.0f} px")
    print(f"  error against the truth: median {np.median(errors):.3f} px, mean {errors.mean():.3f} px, "
          f"{100 * (errors > 1).mean():.1f}% above 1 px")

    (cloud,) = result.point_clouds
    distances = world.distance(cloud.points)
    relative = distances / np.linalg.norm(cloud.points, axis=1)
    print(f"point cloud: {len(cloud.points)} coloured points in the left camera's frame")
    print(f"  distance from the true surface: median {np.median(distances):.2f} mm "
          f"({100 * np.median(relative):.2f}% of the range), {100 * (relative < 0.01).mean():.1f}% within 1%")
    if np.median(errors) > 0.3 or np.median(relative) > 0.01:
        raise SystemExit("stereo reconstruction did not recover the scene")
    return cloud


def surface(world, cloud, folder):
    far = 10.0  # mm; stray matches, and points on the box's edges that the wall behind claims
    before = len(cloud.points), int((world.distance(cloud.points) > far).sum())
    started = time.perf_counter()
    pcf.sor_filter([cloud], neighbors=16, std_dev_multiplier=1.0)
    after = len(cloud.points), int((world.distance(cloud.points) > far).sum())
    print(f"outlier removal: {before[0]} -> {after[0]} points; "
          f"those over {far:.0f} mm off the surface {before[1]} -> {after[1]}")
    pcf.voxel_grid_subsampling([cloud], leaf_size=4.0)
    pcf.compute_normals([cloud], radius=12.0)
    facing = np.mean(np.einsum("ij,ij->i", cloud.normals, -cloud.points) > 0)
    print(f"subsampling and normals: {len(cloud.points)} points on a 4 mm grid, "
          f"{100 * facing:.1f}% of the normals face the camera, {time.perf_counter() - started:.2f} s")

    for name, make in [("poisson", lambda: vision.poisson_reconstruction(cloud, level=8)),
                       ("ball pivoting", lambda: vision.ball_pivoting_surface_reconstruction(cloud))]:
        started = time.perf_counter()
        mesh = make()
        distances = world.distance(mesh.vertices)
        print(f"mesh ({name}): {mesh.num_vertices} vertices, {mesh.num_faces} faces, "
              f"{time.perf_counter() - started:.2f} s")
        print(f"  vertices off the true surface: median {np.median(distances):.2f} mm, "
              f"{100 * (distances < 5).mean():.1f}% within 5 mm")
        if name == "poisson":
            tervalon.io.save(mesh, folder / "scene.ply")
            back = tervalon.io.load(folder / "scene.ply")[0]
            print(f"  saved as scene.ply ({(folder / 'scene.ply').stat().st_size // 1024} KiB), read back: {back!r}")
        if np.median(distances) > 3.0:
            raise SystemExit(f"the {name} mesh does not follow the scene")


def main():
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        file_round_trip(folder)
        calibration(folder)
        print()
        world = stereo_rendering.Scene()
        right_from_left = stereo_registration()
        print()
        cloud = reconstruction(world, right_from_left)
        print()
        surface(world, cloud, folder)
    print("demo finished")
    return 0


if __name__ == "__main__":
    sys.exit(main())
