"""tervalon: shared data classes for computer vision (image sets, point clouds, meshes,
tracking sequences) and the ``tervalon.vision`` algorithms built on them."""
