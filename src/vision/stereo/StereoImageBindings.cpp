// Binds platform/vision/stereo/StereoImage.h, StereoSharedImageSet.h and CreateStereoSharedImageSetAlgorithm.h.
#include "base/RowMajor.h"
#include "platform/bindings/Dedent.h"
#include "platform/data/WorldMatrix.h"
#include "platform/vision/stereo/CreateStereoSharedImageSetAlgorithm.h"
#include "platform/vision/stereo/StereoImage.h"
#include "platform/vision/stereo/StereoSharedImageSet.h"
#include "vision/module/AlgorithmRunner.h"
#include "vision/module/CompatibilityCheck.h"
#include "vision/stereo/StereoRegistration.h"
#include "vision/stereo/StereoRepr.h"

#include <fmt/format.h>
#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;

namespace Tervalon::VisionPython {

using PyBridgeTools::dedent;

namespace {

using StereoImagePtr = std::shared_ptr<StereoImage>;

// The binding layer lets None through for shared-pointer arguments; a stereo pair or set
// must never hold a missing half, so None is refused here, naming the argument.
template <class T>
const std::shared_ptr<T>& required(const std::shared_ptr<T>& value, const std::string& argument,
                                   const char* typeName) {
    // The argument is returned by reference, so a call can wrap a value inline inside a
    // constructor call. The error reads, for example, "left must be a SharedImage, not None".
    if (!value) throw py::type_error(fmt::format("{} must be a {}, not None", argument, typeName));
    return value;
}

// Every element is checked before the caller uses the list. A None at index 2 raises "pairs[2]
// must be a StereoImage, not None", and nothing has been added by then.
void requirePairs(const std::vector<StereoImagePtr>& pairs, const char* argument) {
    for (size_t i = 0; i < pairs.size(); ++i)
        required(pairs[i], fmt::format("{}[{}]", argument, i), "StereoImage");
}

// worldMatrixProblem returns an empty string for an acceptable matrix, or a message naming
// "matrix", which becomes a Python ValueError. The matrix comes back unchanged, so setters can
// wrap it.
Eigen::Matrix4d checkedWorldMatrix(const Eigen::Matrix4d& matrix) {
    const std::string problem = worldMatrixProblem(matrix, "matrix");
    if (!problem.empty()) throw py::value_error(problem);
    return matrix;
}

StereoImagePtr pairAt(const StereoSharedImageSet& set, int id) {
    // Only -size <= id < size names a pair; anything else is an error, never "the selected one".
    const int size = set.size();
    StereoImagePtr pair;
    // Negative ids count from the end, as in Python. For size 3, id -1 becomes 2 and -3 becomes 0.
    // The ids -4 and 3 skip get() entirely and fall through to the IndexError below.
    if (id >= -size && id < size) pair = set.get(id < 0 ? id + size : id);
    // A null result from get() for an in-range id is reported the same way as an out-of-range id.
    if (!pair) throw py::index_error(fmt::format("Could not retrieve StereoImage of index {}", id));
    return pair;
}

std::shared_ptr<StereoSharedImageSet> fromImageSets(SharedImageSet* left, SharedImageSet* right) {
    // Compatibility is checked first, so unsuitable image sets raise before the algorithm is
    // built. The first output of the run becomes the new stereo set.
    requireCompatible<CreateStereoSharedImageSetAlgorithm>(DataList{left, right});
    CreateStereoSharedImageSetAlgorithm algorithm(left, right);
    return runAlgorithmExtractFirst<StereoSharedImageSet>(algorithm);
}

}  // namespace

// Both py::class_ objects are registered before any member is defined. Member signatures that name
// the other type, such as get returning a StereoImage, are then shown with the Python name.
void bindStereoImages(py::module_& stereo) {
    py::class_<StereoImage, StereoImagePtr> pairClass(stereo, "StereoImage", dedent(R"doc(
	This class stores a pair of images, taken by a stereo camera at the same time point)doc", true).c_str());
    // Data is listed as a base, so a stereo set is accepted wherever the bindings expect a Data.
    py::class_<StereoSharedImageSet, Data, std::shared_ptr<StereoSharedImageSet>> setClass(
        stereo, "StereoSharedImageSet", dedent(R"doc(
	This class is the main high-level container for stereo image data set.
	It holds a pair of :class:`~tervalon.SharedImageSet`, the left and the right images of equal length.
	A stereo image set can be generated from two image sets of the same size or recorded from a stereo
	camera. It is used mainly by stereo algorithms and visualization classes, and it should carry a
	:class:`~tervalon.vision.stereo.StereoCalibrationDataComponent` describing the two cameras.)doc", true).c_str());

    pairClass
        .def(py::init([](const std::shared_ptr<SharedImage>& left, const std::shared_ptr<SharedImage>& right) {
                 // Both halves are checked before the pair is built, so a pair can never start
                 // with a missing half.
                 return std::make_shared<StereoImage>(required(left, "left", "SharedImage"),
                                                      required(right, "right", "SharedImage"));
             }),
             py::arg("left"), py::arg("right"))
        .def_property(
            "left", &StereoImage::left,
            [](StereoImage& self, const std::shared_ptr<SharedImage>& value) {
                // The whole pair is rebuilt around the new left image, keeping the current right
                // one, and assigned in place. Every Python reference to this pair sees the change.
                self = StereoImage(required(value, "left", "SharedImage"), self.right());
            },
            dedent(R"doc(
	Left image.)doc", true).c_str())
        .def_property(
            "right", &StereoImage::right,
            [](StereoImage& self, const std::shared_ptr<SharedImage>& value) {
                // This is the same rebuild as the left setter, keeping the current left half.
                self = StereoImage(self.left(), required(value, "right", "SharedImage"));
            },
            dedent(R"doc(
	Right image.)doc", true).c_str())
        .def("__repr__", &stereoImageRepr);

    // There are three constructors: an empty set, a set built from two image sets through the
    // algorithm, and a set built from a list of pairs.
    setClass.def(py::init([] { return std::make_shared<StereoSharedImageSet>(); }))
        .def(py::init([](SharedImageSet* left, SharedImageSet* right) { return fromImageSets(left, right); }))
        .def(py::init([](const std::vector<StereoImagePtr>& pairs) {
            // Validation runs before the set exists, so a bad list never produces a partly filled
            // set.
            requirePairs(pairs, "pairs");
            auto set = std::make_shared<StereoSharedImageSet>();
            set->add(pairs);
            return set;
        }))
        .def(
            "add",
            [](StereoSharedImageSet& self, const StereoImagePtr& pair) { self.add(required(pair, "pair", "StereoImage")); },
            dedent(R"doc(
	Adds a :class:`~tervalon.vision.stereo.StereoImage` to existing left and right image sets. This does not copy data.)doc",
                   true)
                .c_str())
        .def(
            "add",
            [](StereoSharedImageSet& self, const std::vector<StereoImagePtr>& pairs) {
                // All pairs are checked before self.add runs, so a None anywhere leaves the
                // existing set untouched.
                requirePairs(pairs, "pairs");
                self.add(pairs);
            },
            dedent(R"doc(
	Adds a list of ``StereoImage`` to existing left and right image sets. This does not copy data.)doc", true)
                .c_str())
        .def("get", &pairAt, py::arg("id"), dedent(R"doc(
	Returns a reference to the ``StereoImage`` of the index ``id``.)doc", true).c_str())
        .def("__getitem__", &pairAt)
        .def_property_readonly("left", &StereoSharedImageSet::leftImageSet, dedent(R"doc(
	Returns a reference to the left image set.)doc", true).c_str())
        .def_property_readonly("right", &StereoSharedImageSet::rightImageSet, dedent(R"doc(
	Returns a reference to the right image set.)doc", true).c_str())
        .def_property_readonly("size", &StereoSharedImageSet::size, dedent(R"doc(
	Size of the left (right) image sets.)doc", true).c_str())
        .def("__len__", &StereoSharedImageSet::size)
        .def("__repr__", &stereoSharedImageSetRepr)
        .def_property_readonly("kind", &StereoSharedImageSet::kind)
        .def_property(
            "name", [](const StereoSharedImageSet& self) { return self.name(); },
            [](StereoSharedImageSet& self, const std::string& name) { self.setName(name); })
        .def_property_readonly(
            "components", [](StereoSharedImageSet& self) -> DataComponentList& { return self.components(); },
            py::return_value_policy::reference_internal)
        .def("matrix_from_world",
             [](const StereoSharedImageSet& self) { return BaseBindings::rowMajor(self.matrixFromWorld()); })
        .def("set_matrix_from_world",
             [](StereoSharedImageSet& self, const Eigen::Matrix4d& matrix) {
                 // The matrix is checked before it is stored, so a rejected matrix leaves the
                 // previous one in place.
                 self.setMatrixFromWorld(checkedWorldMatrix(matrix));
             })
        .def("matrix_to_world",
             [](const StereoSharedImageSet& self) { return BaseBindings::rowMajor(self.matrixToWorld()); })
        .def("set_matrix_to_world", [](StereoSharedImageSet& self, const Eigen::Matrix4d& matrix) {
            // The same check runs for the inverse direction; a rejected matrix changes nothing.
            self.setMatrixToWorld(checkedWorldMatrix(matrix));
        });
}

}  // namespace Tervalon::VisionPython
