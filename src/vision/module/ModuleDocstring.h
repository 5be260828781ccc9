#pragma once

namespace Tervalon::VisionPython {

// Stored with one tab of indentation on every line; dedented once when it is set.
inline constexpr const char* kVisionModuleDocstring = R"doc(
	The vision module provides methods used for acquiring, processing, analyzing and understanding digital images.
	This includes (but is not limited to): camera calibration, image and point cloud filtering, feature detection, mesh reconstruction, etc...

	It is strongly recommended to refer to data structures used in the vision module, namely :class:`~tervalon.Mesh`, :class:`~tervalon.PointCloud` and :class:`~tervalon.SharedImageSet`.

	Camera Calibration
	------------------

	Camera calibration estimates the parameters of a camera: its intrinsic matrix, its distortion coefficients and the transformation (rotation and translation) vectors of every view.
	These are found from a set of 2D images of a known calibration target by solving the equations that map the 3D object points of the target to their 2D image points.

	>>> import tervalon
	>>> from tervalon import vision
	>>> image_set = tervalon.io.load("calibration_images.tvl")[0]  # doctest: +SKIP
	>>> marker_config = vision.marker_configuration.ChessboardInfo()
	>>> marker_config.grid_size = (9, 7)
	>>> marker_config.cell_size = (30, 30)
	>>> vision.calibrate_camera(image_set, marker_config)  # doctest: +SKIP

	If the function executes successfully, it will assign a valid :class:`~tervalon.CameraCalibrationDataComponent` to the ``image_set``.

	>>> calibration = image_set.components.camera_calibration  # doctest: +SKIP

	The marker configuration describes the calibration target; see :mod:`tervalon.vision.marker_configuration` for every supported kind of board and marker.

	Mesh Alignment (ICP)
	--------------------

	The alignment minimises the difference between a source and a target by iteratively refining the rigid transformation that is applied to the source points.

	>>> mesh_source = tervalon.io.load("source.ply")[0]  # doctest: +SKIP
	>>> mesh_target = tervalon.io.load("target.ply")[0]  # doctest: +SKIP
	>>> vision.align([mesh_source, mesh_target], use_gpu=False, icp_algorithm=vision.AlignmentIcpAlgorithm.FAST_GLOBAL_REGISTRATION)  # doctest: +SKIP
	[(-1.0, 2.7128763582966438e-17)]

	The function :func:`~tervalon.vision.align` updates the transformation matrix of the source mesh if ICP is run successfully:

	>>> registration_matrix = mesh_source.matrix_to_world()  # doctest: +SKIP

	Ball Pivoting Surface Reconstruction
	------------------------------------

	The function run the ball pivoting surface reconstruction [1] to create a mesh out of a point cloud.

	[1] Bernardini, Fausto, Joshua Mittleman, Holly Rushmeier, Claudio Silva, and Gabriel Taubin. "The ball-pivoting algorithm for surface reconstruction." IEEE Transactions on Visualization and Computer Graphics 5, no. 4 (1999): 349-359.

	>>> pc = tervalon.io.load("point_cloud.ply")[0]  # doctest: +SKIP
	>>> mesh = vision.ball_pivoting_surface_reconstruction(pc)  # doctest: +SKIP
	>>> tervalon.io.save(mesh, "mesh.ply")  # doctest: +SKIP
)doc";

}  // namespace Tervalon::VisionPython
