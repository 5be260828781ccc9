// Binds platform/data/PointCloud.h, Mesh.h and TrackingSequence.h.
// PointCloud, Mesh and TrackingSequence from and to NumPy arrays.

#include "base/ArrayConversion.h"
#include "base/BaseBindings.h"
#include "base/RowMajor.h"

#include "platform/bindings/Dedent.h"
#include "platform/data/Mesh.h"
#include "platform/data/PointCloud.h"
#include "platform/data/TrackingSequence.h"

#include <fmt/format.h>
#include <pybind11/eigen.h>
#include <pybind11/stl.h>

namespace Tervalon::BaseBindings {

namespace {

// Strips the common indentation and the leading newline from a raw-string docstring, so the Python
// help text starts flush left; passing true to PyBridgeTools::dedent is what drops that first
// empty line.
std::string doc(const char* text) { return PyBridgeTools::dedent(text, true); }

// Per-point (per-vertex) attribute: None gives an empty list, else one row per point.
std::vector<Eigen::Vector3d> attribute(py::handle value, const std::string& argument, size_t count,
                                       const char* perWhat, bool colors) {
    // None means the attribute is absent and yields an empty vector, which the setters below store
    // to remove normals or colours; the colors flag picks colorsFromArray instead of
    // vectorsFromArray, so colours and normals are read by different converters.
    if (value.is_none()) return {};
    auto rows = colors ? colorsFromArray(value, argument) : vectorsFromArray(value, argument);
    // The row count must equal the owner's point or vertex count; e.g. 10 points with a (9, 3)
    // normals array raise "normals has 9 rows, but there are 10 points".
    if (rows.size() != count)
        throw py::value_error(fmt::format("{} has {} rows, but there are {} {}", argument, rows.size(), count, perWhat));
    return rows;
}

// Absent attributes come back to Python as None rather than an empty (0, 3) array; presence is
// decided by the caller's has* flag, not by whether rows is empty.
py::object optionalArray(bool present, const std::vector<Eigen::Vector3d>& rows) {
    if (!present) return py::none();
    return vectorsToArray(rows);
}

// Formats the has* flags of the __repr__ strings below.
std::string yesNo(bool value) { return value ? "yes" : "no"; }

std::vector<Eigen::Matrix4d> posesFromArray(py::handle value, const std::string& argument) {
    py::array array = numericArray(value, argument);
    // Only 3-D arrays whose last two axes are 4 x 4 pass; the shape test itself admits N = 0.
    if (array.ndim() != 3 || array.shape(1) != 4 || array.shape(2) != 4)
        throw py::value_error(fmt::format("{} must have shape (N, 4, 4), got {}", argument, shapeText(array)));
    const auto values = convertedArray<double>(array, argument, sizeof(Eigen::Matrix4d));
    // unchecked<3>() skips bounds checks, which is why the shape test above has to run before this
    // view is used.
    auto view = values.unchecked<3>();
    // The output is sized to N poses first; the loop then copies element by element, so row r,
    // column c of pose i is array[i, r, c] whatever Eigen's internal storage order.
    auto poses = allocateCopy<Eigen::Matrix4d>(size_t(view.shape(0)), argument);
    for (ssize_t i = 0; i < view.shape(0); ++i)
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) poses[size_t(i)](r, c) = view(i, r, c);
    return poses;
}

std::vector<double> timestampsFromArray(py::handle value, const std::string& argument, size_t count) {
    py::array array = numericArray(value, argument);
    // Timestamps must be a 1-D array with exactly one entry per pose; e.g. 5 poses with a (4,)
    // array raise an error naming the expected shape (5,).
    if (array.ndim() != 1 || size_t(array.shape(0)) != count)
        throw py::value_error(fmt::format("{} must have shape ({},), one per pose, got {}", argument, count,
                                          shapeText(array)));
    const auto values = convertedArray<double>(array, argument, sizeof(double));
    auto view = values.unchecked<1>();
    auto timestamps = allocateCopy<double>(count, argument);
    // The unchecked view is indexed up to count, which is valid only because the length was
    // compared with count above.
    for (size_t i = 0; i < count; ++i) timestamps[i] = view(ssize_t(i));
    return timestamps;
}

}  // namespace

// Registers all three classes before any constructor or property is added; each derives from Data
// in Python and is held by shared_ptr, so Data must already be registered, which the module's call
// order (bindData before bindGeometry) provides.
void bindGeometry(py::module_& m) {
    py::class_<PointCloud, Data, std::shared_ptr<PointCloud>> cloud(m, "PointCloud", doc(R"(
        A set of 3-D points with optional per-point normals and colours. A dense cloud also
        knows the ``width`` x ``height`` grid it was sampled on (row-major, as a depth map).

        Arrays in and out are ``(N, 3)``; the properties return new float64 arrays (copies).

        >>> cloud = tervalon.PointCloud(numpy.zeros((10, 3)), colors=numpy.ones((10, 3)))
        >>> cloud
        PointCloud(size: 10, normals: no, colors: yes))").c_str());
    publishInPackage(cloud);
    py::class_<Mesh, Data, std::shared_ptr<Mesh>> mesh(m, "Mesh", doc(R"(
        A triangle mesh: vertices, faces as vertex-index triples (counter-clockwise seen
        from outside), optional vertex normals and vertex colours.

        The properties return new arrays (copies): vertices, normals and colours as
        ``(V, 3)`` float64, faces as ``(M, 3)`` int32.)").c_str());
    publishInPackage(mesh);
    py::class_<TrackingSequence, Data, std::shared_ptr<TrackingSequence>> tracking(m, "TrackingSequence", doc(R"(
        A sequence of timed poses of a tracked object (4x4 rigid transforms from the
        object to the tracker), in recording order; timestamps in seconds.)").c_str());
    publishInPackage(tracking);

    cloud.def(py::init<>(), "An empty point cloud.")
        .def(py::init([](py::object points, py::object normals, py::object colors, int width, int height,
                         const py::str& name) {
                 // Points are read first because their count N fixes how many rows normals and
                 // colours need and what the grid product must be.
                 auto pointRows = vectorsFromArray(points, "points");
                 auto normalRows = attribute(normals, "normals", pointRows.size(), "points", false);
                 auto colorRows = attribute(colors, "colors", pointRows.size(), "points", true);
                 // Negative sizes are refused before the product below, where the size_t casts
                 // would turn them into huge values.
                 if (width < 0 || height < 0)
                     throw py::value_error(fmt::format("width and height must not be negative, got {} and {}", width, height));
                 // Only width = height = 0 means an unordered cloud; once either is non-zero their
                 // product must equal N, e.g. 640 x 480 needs 307200 points, and width 0 with
                 // height 5 fails unless N is 0.
                 if ((width || height) && size_t(width) * size_t(height) != pointRows.size())
                     throw py::value_error(fmt::format("width * height ({} * {}) must equal the number of points ({})",
                                                       width, height, pointRows.size()));
                 // Omitted normals and colours reach the constructor as empty vectors.
                 return std::make_shared<PointCloud>(std::move(pointRows), std::move(normalRows), std::move(colorRows),
                                                     width, height, nameFromPython(name));
             }),
             py::arg("points"), py::arg("normals") = py::none(), py::arg("colors") = py::none(), py::kw_only(),
             py::arg("width") = 0, py::arg("height") = 0, py::arg("name") = "",
             doc(R"(
            A point cloud from ``(N, 3)`` arrays of numbers (copied). ``normals`` and
            ``colors`` are optional, one row per point; colours are RGB in [0, 1], or uint8
            values that are divided by 255. ``width`` and ``height`` give the grid of a dense
            cloud (their product must be N), 0 for an unordered cloud.)")
                 .c_str())
        .def("__len__", &PointCloud::size)
        .def_property(
            "points", [](const PointCloud& self) { return vectorsToArray(self.points()); },
            [](PointCloud& self, py::object points) {
                // A different row count is refused while normals, colours or a grid exist, since
                // they hold one entry per old point; replacing points with the same count is
                // always accepted.
                auto rows = vectorsFromArray(points, "points");
                if (rows.size() != self.points().size() && (self.hasNormals() || self.hasColors() || self.isDense()))
                    throw py::value_error(fmt::format(
                        "points: {} rows do not match the cloud's {} normals, colours or grid points; "
                        "remove those first",
                        rows.size(), self.size()));
                self.setPoints(std::move(rows));
            },
            "The points, a new (N, 3) float64 array. Setting a different number of points is "
            "refused while normals, colours or a grid would no longer fit.")
        .def_property(
            "normals", [](const PointCloud& self) { return optionalArray(self.hasNormals(), self.normals()); },
            [](PointCloud& self, py::object normals) {
                // The new normals are checked against the current point count; None stores an
                // empty vector, which is how normals are removed.
                self.setNormals(attribute(normals, "normals", self.points().size(), "points", false));
            },
            "Per-point normals, a new (N, 3) float64 array, or None; set None to remove them.")
        .def_property(
            "colors", [](const PointCloud& self) { return optionalArray(self.hasColors(), self.colors()); },
            [](PointCloud& self, py::object colors) {
                // Same as normals, but through the colour converter; None stores an empty vector.
                self.setColors(attribute(colors, "colors", self.points().size(), "points", true));
            },
            "Per-point RGB colours in [0, 1], a new (N, 3) float64 array, or None; set None to "
            "remove them (uint8 values are divided by 255).")
        .def_property_readonly("width", &PointCloud::width, "Grid width of a dense cloud, else 0.")
        .def_property_readonly("height", &PointCloud::height, "Grid height of a dense cloud, else 0.")
        .def_property_readonly("is_dense", &PointCloud::isDense, "Whether the points form a width x height grid.")
        .def("__repr__", [](const PointCloud& self) {
            // Dense clouds append their grid, e.g. "PointCloud(size: 6, normals: no, colors: yes,
            // width: 3, height: 2)".
            std::string text = fmt::format("PointCloud(size: {}, normals: {}, colors: {}", self.size(),
                                           yesNo(self.hasNormals()), yesNo(self.hasColors()));
            if (self.isDense()) text += fmt::format(", width: {}, height: {}", self.width(), self.height());
            return text + ")";
        });

    mesh.def(py::init<>(), "An empty mesh.")
        .def(py::init([](py::object vertices, py::object faces, py::object normals, py::object colors, const py::str& name) {
                 // Vertices come first: their count bounds the face indices checked by
                 // facesFromArray and sets the row count normals and colours must have.
                 auto vertexRows = vectorsFromArray(vertices, "vertices");
                 auto faceRows = facesFromArray(faces, "faces", int(vertexRows.size()));
                 auto normalRows = attribute(normals, "normals", vertexRows.size(), "vertices", false);
                 auto colorRows = attribute(colors, "colors", vertexRows.size(), "vertices", true);
                 // The Mesh constructor takes only vertices, faces and name, so normals and
                 // colours are set afterwards; omitted ones are passed as empty vectors.
                 auto result = std::make_shared<Mesh>(std::move(vertexRows), std::move(faceRows), nameFromPython(name));
                 result->setVertexNormals(std::move(normalRows));
                 result->setVertexColors(std::move(colorRows));
                 return result;
             }),
             py::arg("vertices"), py::arg("faces"), py::arg("normals") = py::none(), py::arg("colors") = py::none(),
             py::kw_only(), py::arg("name") = "",
             doc(R"(
            A mesh from ``vertices`` ((V, 3) numbers) and ``faces`` ((M, 3) integer indices
            into the vertices), both copied. ``normals`` and ``colors`` are optional, one row
            per vertex; colours are RGB in [0, 1], or uint8 values that are divided by 255.)")
                 .c_str())
        .def_property_readonly("num_vertices", &Mesh::numberOfVertices, "Number of vertices.")
        .def_property_readonly("num_faces", &Mesh::numberOfFaces, "Number of faces.")
        .def_property(
            "vertices", [](const Mesh& self) { return vectorsToArray(self.vertices()); },
            [](Mesh& self, py::object vertices) {
                auto rows = vectorsFromArray(vertices, "vertices");
                // As with point clouds, a new vertex count is refused while faces, normals or
                // colours exist, because faces index the old vertices and the attributes hold one
                // row per old vertex; a same-size replacement is always accepted.
                if (rows.size() != self.vertices().size() && (self.numberOfFaces() > 0 || self.hasVertexNormals() ||
                                                              self.hasVertexColors()))
                    throw py::value_error(fmt::format(
                        "vertices: {} rows do not match the mesh's {} vertices that faces, normals or "
                        "colours refer to",
                        rows.size(), self.numberOfVertices()));
                self.setVertices(std::move(rows));
            },
            "The vertices, a new (V, 3) float64 array. Setting a different number of vertices is "
            "refused while faces, normals or colours refer to them.")
        .def_property(
            "faces", [](const Mesh& self) { return facesToArray(self.faces()); },
            [](Mesh& self, py::object faces) { self.setFaces(facesFromArray(faces, "faces", self.numberOfVertices())); },
            "The faces, a new (M, 3) int32 array of vertex indices.")
        .def_property(
            "normals", [](const Mesh& self) { return optionalArray(self.hasVertexNormals(), self.vertexNormals()); },
            [](Mesh& self, py::object normals) {
                // Checked against the current vertex count; None stores an empty vector and so
                // removes the normals.
                self.setVertexNormals(attribute(normals, "normals", self.vertices().size(), "vertices", false));
            },
            "Vertex normals, a new (V, 3) float64 array, or None; set None to remove them.")
        .def_property(
            "colors", [](const Mesh& self) { return optionalArray(self.hasVertexColors(), self.vertexColors()); },
            [](Mesh& self, py::object colors) {
                // Same as normals but through the colour converter; None removes the colours.
                self.setVertexColors(attribute(colors, "colors", self.vertices().size(), "vertices", true));
            },
            "Vertex colours (RGB in [0, 1]), a new (V, 3) float64 array, or None; set None to remove them.")
        .def("compute_vertex_normals", &Mesh::computeVertexNormals,
             "Sets the vertex normals to the area-weighted unit normals of the adjacent faces.")
        .def("__repr__", [](const Mesh& self) {
            return fmt::format("Mesh(vertices: {}, faces: {}, normals: {}, colors: {})", self.numberOfVertices(),
                               self.numberOfFaces(), yesNo(self.hasVertexNormals()), yesNo(self.hasVertexColors()));
        });

    // Three cases: no poses and no timestamps give an empty named sequence; poses alone get index
    // timestamps; poses with timestamps need exactly one per pose.
    tracking.def(py::init([](py::object poses, py::object timestamps, const py::str& name) {
                     if (poses.is_none()) {
                         // Timestamps without poses are refused rather than silently dropped.
                         if (!timestamps.is_none()) throw py::value_error("timestamps given without poses");
                         return std::make_shared<TrackingSequence>(nameFromPython(name));
                     }
                     auto matrices = posesFromArray(poses, "poses");
                     std::vector<double> times;
                     if (timestamps.is_none()) {
                         times.resize(matrices.size());
                         // Default timestamps are the pose indices as seconds, e.g. 3 poses get
                         // 0.0, 1.0 and 2.0.
                         for (size_t i = 0; i < times.size(); ++i) times[i] = double(i);
                     } else {
                         times = timestampsFromArray(timestamps, "timestamps", matrices.size());
                     }
                     return std::make_shared<TrackingSequence>(std::move(matrices), std::move(times), nameFromPython(name));
                 }),
                 py::arg("poses") = py::none(), py::arg("timestamps") = py::none(), py::kw_only(), py::arg("name") = "",
                 doc(R"(
            A sequence from ``poses`` ((N, 4, 4) numbers) and ``timestamps`` ((N,) seconds;
            0, 1, 2, ... when omitted), both copied. Without arguments, an empty sequence.)")
                     .c_str())
        .def("__len__", &TrackingSequence::size)
        .def(
            "__getitem__",
            [](const TrackingSequence& self, int index) {
                // Python-style indexing: for a sequence of 5 the valid indices are -5 to 4 and -1
                // maps to 4; anything else raises IndexError, which also ends Python's fallback
                // iteration through __getitem__, since no __iter__ is bound.
                const int size = self.size();
                if (index < -size || index >= size)
                    throw py::index_error(fmt::format("pose index {} out of range for a sequence of {}", index, size));
                if (index < 0) index += size;
                // Returns a (pose, timestamp) pair for the normalised index.
                return py::make_tuple(rowMajor(self.matrix(index)), self.timestamp(index));
            },
            py::arg("index"), "The pose (a new (4, 4) float64 array) and timestamp at ``index``.")
        .def("add", &TrackingSequence::add, py::arg("pose"), py::arg("timestamp"),
             "Appends a pose ((4, 4) array-like) with its timestamp in seconds.")
        .def_property_readonly(
            "poses",
            [](const TrackingSequence& self) {
                // Filled element by element so axis 1 is the row and axis 2 the column, the same
                // layout posesFromArray reads; an empty sequence gives a (0, 4, 4) array.
                py::array_t<double> array({ssize_t(self.size()), ssize_t(4), ssize_t(4)});
                auto out = array.mutable_unchecked<3>();
                for (int i = 0; i < self.size(); ++i)
                    for (int r = 0; r < 4; ++r)
                        for (int c = 0; c < 4; ++c) out(i, r, c) = self.matrix(i)(r, c);
                return array;
            },
            "All poses, a new (N, 4, 4) float64 array.")
        .def_property_readonly(
            "timestamps",
            [](const TrackingSequence& self) {
                // One float64 per pose, in sequence order, matching the first axis of poses.
                py::array_t<double> array(ssize_t(self.size()));
                auto out = array.mutable_unchecked<1>();
                for (int i = 0; i < self.size(); ++i) out(i) = self.timestamp(i);
                return array;
            },
            "All timestamps in seconds, a new (N,) float64 array.")
        .def("__repr__", [](const TrackingSequence& self) { return fmt::format("TrackingSequence(size: {})", self.size()); });
}

}  // namespace Tervalon::BaseBindings
