"""Functions that take a list of data objects and more arguments after it: converting those
arguments may run Python code (__float__, __index__, __bool__) that drops the caller's list,
and with it the only reference to the objects, before the run reads them."""
import gc

import numpy as np
import pytest

import tervalon
from tervalon import vision
from tervalon.vision import point_cloud_filtering as pcf


def cloud(shift=0.0):
    points = np.random.default_rng(3).uniform(-50, 50, (400, 3)) + shift
    return tervalon.PointCloud(points, normals=np.tile([0.0, 0.0, 1.0], (len(points), 1)))


def box_mesh():
    vertices = np.array([[x, y, z] for x in (0, 1) for y in (0, 1) for z in (0, 1)], float) * 40 - 20
    faces = [[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
             [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]]
    return tervalon.Mesh(vertices, faces)


class Dropping:
    """A number or flag that, once converted, empties `inputs` and collects what it held."""

    def __init__(self, inputs, value):
        self.inputs, self.value = inputs, value

    def _drop(self):
        self.inputs.clear()
        gc.collect()
        return self.value

    __float__ = __index__ = __bool__ = _drop


def summary(result):
    """What a call returned, comparable between two calls on equal inputs."""
    if isinstance(result, list):
        return [summary(item) for item in result]
    if isinstance(result, tervalon.PointCloud):
        return np.asarray(result.points).round(6).tolist()
    if isinstance(result, tuple):
        return [round(v, 6) for v in result]
    return result


# (name, inputs, call with the list and the value of the later argument, that value)
CALLS = [
    ("filter", lambda: [cloud()],
     lambda inputs, leaf: pcf.voxel_grid_subsampling(inputs, in_place=False, leaf_size=leaf), 10.0),
    ("crop clouds", lambda: [cloud()],
     lambda inputs, flag: vision.crop_point_clouds(inputs, discard_inside=flag, box_extent=[30, 30, 30]), True),
    ("crop meshes", lambda: [box_mesh()],
     lambda inputs, flag: vision.crop_meshes(inputs, close_resulting_holes=flag, box_extent=[30, 30, 30]), False),
    ("align", lambda: [cloud(), cloud(2.0)],
     lambda inputs, count: vision.align(inputs, max_icp_iterations=count), 20),
    ("optimize poses", lambda: [cloud(), cloud(2.0)],
     lambda inputs, count: vision.optimize_poses(point_clouds=inputs, iterations=count), 2),
]


@pytest.mark.parametrize("name, make, call, value", CALLS, ids=[c[0] for c in CALLS])
def test_objects_of_a_list_outlive_the_conversion_of_later_arguments(name, make, call, value):
    def outcome(inputs, argument):
        try:
            return "returned", summary(call(inputs, argument))
        except Exception as error:  # the same failure is expected of both calls
            return type(error).__name__, str(error)

    expected = outcome(make(), value)
    inputs = make()
    assert outcome(inputs, Dropping(inputs, value)) == expected
    assert inputs == []
