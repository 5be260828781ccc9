"""PoseGraphOptimization and its least-squares solution, on a noisy loop of keyframes
whose true poses are known."""
import math

import numpy as np
import pytest

import tervalon
import tervalon.vision as vision

Graph = vision.PoseGraphOptimization
LeastSquares = Graph.LeastSquaresSolution
Kernel = LeastSquares.RobustKernel

T_SIGMA = 0.01  # metres
Q_SIGMA = 0.0025  # quaternion vector part
INFORMATION = np.diag([1 / T_SIGMA**2] * 3 + [1 / Q_SIGMA**2] * 3)


def _rotation(axis, angle):
    axis = np.asarray(axis, dtype=np.float64)
    axis = axis / np.linalg.norm(axis)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + math.sin(angle) * k + (1 - math.cos(angle)) * k @ k


def _pose(rotation, translation):
    pose = np.eye(4)
    pose[:3, :3] = rotation
    pose[:3, 3] = translation
    return pose


class Loop:
    """Twelve keyframes on a circle of 4 m, odometry between neighbours (closing the loop)
    and chords over one node, all measured with Gaussian noise matching INFORMATION."""

    count = 12

    def __init__(self, seed=3):
        rng = np.random.default_rng(seed)
        self.truth = []
        for i in range(self.count):
            angle = 2 * math.pi * i / self.count
            rotation = _rotation([0, 0, 1], angle) @ _rotation([1, 0, 0], 0.1 * math.sin(3 * angle))
            self.truth.append(_pose(rotation, [4 * math.cos(angle), 4 * math.sin(angle), 0.2 * math.sin(2 * angle)]))
        self.constraints = []
        pairs = [(i, (i + 1) % self.count) for i in range(self.count)]
        pairs += [(i, (i + 2) % self.count) for i in range(0, self.count, 2)]
        for a, b in pairs:
            noise_angle = 2 * Q_SIGMA * rng.normal(size=3)
            noise = _pose(_rotation(noise_angle, np.linalg.norm(noise_angle)), T_SIGMA * rng.normal(size=3))
            self.constraints.append((a, b, self.relative(a, b) @ noise))

    def relative(self, a, b):
        return np.linalg.inv(self.truth[a]) @ self.truth[b]

    def graph(self, outlier=False, **options):
        graph = LeastSquares(**options)
        for i in range(self.count):
            graph.add_pose(i, self.truth[0] if i == 0 else np.eye(4), i == 0)
        for a, b, transform in self.constraints:
            graph.add_constraint(a, b, transform, INFORMATION)
        if outlier:
            wrong = _pose(_rotation([0, 1, 0], math.pi / 2), [4.0, -2.0, 1.0])
            graph.add_constraint(3, 8, self.relative(3, 8) @ wrong, INFORMATION)
        return graph

    def error(self, poses):
        return max(np.linalg.norm(poses[i][:3, 3] - self.truth[i][:3, 3]) for i in poses)


@pytest.fixture(scope="module")
def loop():
    return Loop()


def test_least_squares_defaults_and_keywords():
    graph = LeastSquares()
    assert graph.robust_kernel == Kernel.HUBER
    assert graph.robust_kernel_delta == math.sqrt(7.815)
    assert graph.apply_spanning_tree_initialization is True
    graph = LeastSquares(robust_kernel=Kernel.CAUCHY, robust_kernel_delta=2.0, apply_spanning_tree_initialization=False)
    assert (graph.robust_kernel, graph.robust_kernel_delta, graph.apply_spanning_tree_initialization) == (
        Kernel.CAUCHY, 2.0, False)
    graph.robust_kernel = LeastSquares.TUKEY
    assert graph.robust_kernel == Kernel.TUKEY
    with pytest.raises(TypeError):
        LeastSquares(Kernel.CAUCHY)
    with pytest.raises(TypeError):
        Graph()
    with pytest.raises(TypeError):
        Graph.Constraint()


def test_names_live_in_their_classes():
    assert issubclass(LeastSquares, Graph)
    assert not hasattr(vision, "LeastSquaresSolution")
    assert not hasattr(vision, "Constraint")
    assert LeastSquares.HUBER is Kernel.HUBER
    assert LeastSquares.HUBER == 5
    assert Graph.Constraint.__doc__ == "Measurements to constrain estimation targets."
    assert [(name, int(member)) for name, member in Kernel.__members__.items()] == [
        ("NONE", 0), ("CAUCHY", 1), ("DCS", 2), ("GEMAN_MC_CLURE", 3), ("FAIR", 4), ("HUBER", 5),
        ("PSEUDO_HUBER", 6), ("SATURATED", 7), ("SCALE_DELTA", 8), ("TUKEY", 9), ("WELSCH", 10)]
    assert Graph.__dict__["__call__"] is Graph.__dict__["optimize"]


@pytest.mark.parametrize("kernel", list(Kernel.__members__.values()))
def test_noisy_loop_comes_back_close_to_truth(loop, kernel):
    graph = loop.graph(robust_kernel=kernel, robust_kernel_delta=5.0)
    poses = graph.optimize()
    assert list(poses) == list(range(loop.count))
    # Measurement noise alone leaves a few centimetres; every kernel gets near that.
    assert loop.error(poses) < 0.1
    assert loop.error(poses) < 1.5 * loop.error(loop.graph(robust_kernel=Kernel.NONE)())
    np.testing.assert_array_equal(poses[0], loop.truth[0])  # the fixed node stays put


@pytest.mark.parametrize("kernel, rejects", [
    (Kernel.NONE, False), (Kernel.SCALE_DELTA, False), (Kernel.CAUCHY, True), (Kernel.DCS, True),
    (Kernel.GEMAN_MC_CLURE, True), (Kernel.SATURATED, True), (Kernel.TUKEY, True), (Kernel.WELSCH, True)])
def test_outlier_constraint(loop, kernel, rejects):
    error = loop.error(loop.graph(outlier=True, robust_kernel=kernel, robust_kernel_delta=5.0)())
    clean = loop.error(loop.graph(robust_kernel=Kernel.NONE)())
    if rejects:
        assert error < 1.5 * clean
    else:
        assert error > 20 * clean


@pytest.mark.parametrize("kernel", [Kernel.CAUCHY, Kernel.HUBER, Kernel.TUKEY])
def test_an_outlier_the_spanning_tree_start_goes_through(loop, kernel):
    # A wrong loop closure half way round is the shortest path to the far nodes, so the
    # spanning-tree start places them by it, metres off. From there the Cauchy kernel kept
    # the wrong closure and gave up on the odometry instead, settling far worse than no kernel.
    graph = loop.graph(robust_kernel=kernel)
    wrong = _pose(_rotation([0, 0, 1], 0.5), [3.0, -1.0, 0.0])
    graph.add_constraint(0, 6, loop.relative(0, 6) @ wrong, INFORMATION)
    clean = loop.error(loop.graph(robust_kernel=Kernel.NONE)())
    assert loop.error(graph.optimize()) < 1.5 * clean


def test_fixed_nodes_are_held(loop):
    graph = LeastSquares()
    moved = loop.truth[6].copy()
    moved[:3, 3] += [0.05, -0.05, 0.0]
    for i in range(loop.count):
        graph.add_pose(i, loop.truth[0] if i == 0 else moved if i == 6 else np.eye(4), fixed=i in (0, 6))
    for a, b, transform in loop.constraints:
        graph.add_constraint(a, b, transform, INFORMATION)
    poses = graph()
    np.testing.assert_array_equal(poses[0], loop.truth[0])
    np.testing.assert_array_equal(poses[6], moved)
    assert np.linalg.norm(poses[5][:3, 3] - loop.truth[5][:3, 3]) < 0.1


@pytest.mark.parametrize("offset", [[5e5, 5e6, 100.0], [1e7, 1e7, 1e7]])
def test_a_loop_in_survey_coordinates_settles_as_at_the_origin(loop, offset):
    # Keyframes in site coordinates, thousands of kilometres from the origin, started from a
    # rough guess of each pose: the solver must go as far as it does at the origin, whatever
    # the size of the coordinates it works on.
    rng = np.random.default_rng(5)
    guesses = [loop.truth[0]]
    for pose in loop.truth[1:]:
        guess = pose.copy()
        guess[:3, :3] = _rotation(rng.normal(size=3), 0.05) @ pose[:3, :3]
        guess[:3, 3] += rng.normal(scale=0.5, size=3)
        guesses.append(guess)

    def settled(shift):
        graph = LeastSquares(robust_kernel=Kernel.NONE, apply_spanning_tree_initialization=False)
        for i, guess in enumerate(guesses):
            graph.add_pose(i, _pose(guess[:3, :3], guess[:3, 3] + shift), fixed=i == 0)
        for a, b, transform in loop.constraints:
            graph.add_constraint(a, b, transform, INFORMATION)
        return {i: _pose(pose[:3, :3], pose[:3, 3] - shift) for i, pose in graph.optimize().items()}

    at_origin, far = settled(np.zeros(3)), settled(np.asarray(offset))
    for i in at_origin:
        np.testing.assert_allclose(far[i], at_origin[i], rtol=0, atol=1e-6)


def test_the_spanning_tree_start_reaches_a_node_half_a_turn_away():
    # Started at the identity, a node measured half a turn away sits where the rotation error
    # has no slope, and the solver stays there; the start grown along the constraints puts
    # every node at its measured pose.
    half_turn = _pose(np.diag([-1.0, -1.0, 1.0]), [0.0, 0.0, 0.0])
    step = _pose(_rotation([1, 0, 0], 0.3), [1.0, 0.0, 0.0])
    graph = LeastSquares()
    for node in range(3):
        graph.add_pose(node, np.eye(4), fixed=node == 0)
    graph.add_constraint(0, 1, half_turn, INFORMATION)
    graph.add_constraint(1, 2, step, INFORMATION)
    poses = graph.optimize()
    np.testing.assert_allclose(poses[1], half_turn, atol=1e-9)
    np.testing.assert_allclose(poses[2], half_turn @ step, atol=1e-9)


def test_optimize_returns_independent_copies(loop):
    graph = loop.graph()
    first = graph.optimize()
    first[1][:] = 0.0
    assert not np.array_equal(graph.optimize()[1], first[1])
    assert first[1].flags.writeable


def test_add_errors_and_constraint_copies():
    graph = LeastSquares()
    graph.add_pose(3, np.eye(4))
    with pytest.raises(ValueError, match="^Node already exists.$"):
        graph.add_pose(3, np.eye(4))
    with pytest.raises(ValueError, match=r"^Node 0->5 is missing.$"):
        graph.add_constraint(0, 5, np.eye(4), np.eye(6))
    with pytest.raises(TypeError):
        graph.add_pose(4, np.eye(3))
    graph.add_pose(5, np.eye(4))
    graph.add_constraint(**{"from": 3, "to": 5, "transform": np.eye(4), "information": 2 * np.eye(6)})

    constraint = graph.constraints[0]
    assert (getattr(constraint, "from"), constraint.to) == (3, 5)
    np.testing.assert_array_equal(constraint.information, 2 * np.eye(6))
    constraint.to = 7
    assert graph.constraints[0].to == 5
    view = constraint.transform
    with pytest.raises(ValueError, match="read-only"):
        view[0, 0] = 2.0
    shifted = np.eye(4)
    shifted[0, 3] = 1.0
    constraint.transform = shifted
    np.testing.assert_array_equal(constraint.transform, shifted)

    other = LeastSquares()
    with pytest.raises(ValueError, match=r"^Node 3->7 is missing.$"):
        other.add_constraint(constraint)
    other.add_pose(3, np.eye(4))
    other.add_pose(7, np.eye(4))
    other.add_constraint(constraint)
    assert other()[7][0, 3] == pytest.approx(1.0, abs=1e-6)


def test_connected_components_and_settings():
    graph = LeastSquares()
    assert graph.num_connected_components() == 0 and not graph.is_complete()
    for node in (9, 1, 2, 4):
        graph.add_pose(node, np.eye(4))
    graph.add_constraint(9, 4, np.eye(4), np.eye(6))
    assert graph.compute_connected_components() == [0, 1, 2, 2]  # nodes 1, 2, 4, 9
    assert graph.num_connected_components() == 3
    graph.add_constraint(1, 2, np.eye(4), np.eye(6))
    graph.add_constraint(2, 9, np.eye(4), np.eye(6))
    assert graph.is_complete()
    graph.max_iter = 7
    graph.gain_threshold = 0.5
    assert (graph.max_iter, graph.gain_threshold) == (7, 0.5)


@pytest.mark.parametrize("spoil, reason", [
    (lambda g: g.add_pose(20, np.full((4, 4), np.nan)), "node 20"),
    (lambda g: g.add_constraint(0, 1, np.eye(4), -np.eye(6)), "positive semi-definite"),
    (lambda g: setattr(g, "max_iter", -1), "iterations"),
    (lambda g: setattr(g, "robust_kernel_delta", float("nan")), "delta"),
])
def test_failed_optimization_raises(loop, spoil, reason, restore_log_level):
    tervalon.set_log_level(4)
    graph = loop.graph()
    spoil(graph)
    with pytest.raises(tervalon.AlgorithmExecutionError, match="^Pose graph optimization failed: .*" + reason):
        graph.optimize()
