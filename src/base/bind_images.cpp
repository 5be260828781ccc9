// Binds platform/data/SharedImageSet.h: SharedImage and SharedImageSet.
// SharedImage and SharedImageSet: NumPy in, NumPy out.

#include "base/ArrayConversion.h"
#include "base/BaseBindings.h"
#include "base/RowMajor.h"

#include "platform/bindings/Dedent.h"
#include "platform/data/SharedImageSet.h"

#include <fmt/format.h>
#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <cmath>

namespace Tervalon::BaseBindings {

namespace {

// Dedents docstrings and drops the raw string's leading newline, as in the geometry bindings.
std::string doc(const char* text) { return PyBridgeTools::dedent(text, true); }

// Returns the pixel memory, raising ValueError when mem() is null, so getters and numpy() fail
// with a Python error instead of dereferencing null.
const MemImage& pixelsOf(const SharedImage& image) {
    if (!image.mem()) throw py::value_error("the image holds no pixels");
    return *image.mem();
}

std::string geometryText(const SharedImage& image) {
    // An image without pixels shows as "empty"; slices appear only for volumes, e.g. "width: 128,
    // height: 72, channels: 3, type: uint8" for a 2-D RGB image.
    if (!image.mem()) return "empty";
    std::string text = fmt::format("width: {}, height: {}", image.width(), image.height());
    if (image.slices() > 1) text += fmt::format(", slices: {}", image.slices());
    return text + fmt::format(", channels: {}, type: {}", image.channels(), pixelTypeName(image.pixelType()));
}

Eigen::Vector3d checkedSpacing(const Eigen::Vector3d& spacing) {
    // spacingProblem gives a message for unacceptable spacing and an empty string otherwise; the
    // message becomes the ValueError text.
    if (const std::string problem = spacingProblem(spacing, "spacing"); !problem.empty())
        throw py::value_error(problem);
    return spacing;
}

py::array withDtype(py::array array, py::object dtype) {
    // A None dtype keeps the array as built; otherwise NumPy's astype converts it.
    if (dtype.is_none()) return array;
    return array.attr("astype")(dtype);
}

py::array setToArray(const SharedImageSet& set) {
    std::vector<const MemImage*> images;
    // pixelsOf raises for any image without pixels, so a set containing one fails before
    // imagesToArray runs.
    for (int i = 0; i < set.size(); ++i) images.push_back(&pixelsOf(*set.get(i)));
    return imagesToArray(images, "SharedImageSet.numpy()");
}

// Python-style index: for a set of 3, -3 to 2 are valid and -1 becomes 2; others raise IndexError.
int checkedIndex(int index, int size) {
    if (index < -size || index >= size)
        throw py::index_error(fmt::format("image index {} out of range for a set of {}", index, size));
    return index < 0 ? index + size : index;
}

}  // namespace

// SharedImage has no Python base class while SharedImageSet derives from Data; both use shared_ptr
// holders, so a Python image and every set holding it refer to one C++ object.
void bindImages(py::module_& m) {
    py::class_<SharedImage, std::shared_ptr<SharedImage>> image(m, "SharedImage", doc(R"(
        One image of an image set: pixels with 1 to 4 channels and the image's own placement
        in the world. Several sets may share one image.

        >>> image = tervalon.SharedImage(numpy.zeros((72, 128, 3), numpy.uint8))
        >>> image.numpy().shape
        (72, 128, 3))").c_str());
    publishInPackage(image);
    py::class_<SharedImageSet, Data, std::shared_ptr<SharedImageSet>> set(m, "SharedImageSet", doc(R"(
        An ordered set of images (the frames of a video, the views of a calibration) with
        data components (for instance a camera calibration) and a placement in the world.

        Build one from a NumPy array; the pixels are copied once, whatever the array's
        memory layout:

        - ``(H, W)``: one gray image;
        - ``(H, W, C)`` with ``C`` from 1 to 4: one image with ``C`` channels (RGB(A) order);
        - ``(N, H, W)`` when the last axis is longer than 4: ``N`` gray images;
        - ``(N, H, W, C)``: ``N`` images with ``C`` channels.

        A 3-D array is thus read as channels last when its last axis has at most 4 entries;
        ``channels_last=False`` reads it as ``(N, H, W)`` gray images whatever its size, and
        ``channels_last=True`` insists on ``(H, W, C)``. Supported dtypes: uint8, uint16,
        float32, and also int8, int16, int32 and float64.

        :meth:`numpy` (and ``numpy.asarray(images)``) returns a new ``(N, H, W, C)`` array,
        always 4-D, even for one gray image.

        >>> images = tervalon.SharedImageSet(numpy.zeros((72, 128, 3), numpy.uint8))
        >>> images
        SharedImageSet(size: 1, width: 128, height: 72, channels: 3, type: uint8))").c_str());
    publishInPackage(set);

    image
        .def(py::init([](py::object array) { return std::make_shared<SharedImage>(imageFromArray(array, "array")); }),
             py::arg("array"),
             doc(R"(
            An image with a copy of the pixels of ``array``: ``(H, W)`` for one channel or
            ``(H, W, C)`` for 1 to 4 channels; dtype uint8, uint16, float32, int8, int16,
            int32 or float64; any memory layout.)")
                 .c_str())
        .def_property_readonly("width", &SharedImage::width, "Width in pixels.")
        .def_property_readonly("height", &SharedImage::height, "Height in pixels.")
        .def_property_readonly("slices", &SharedImage::slices, "Number of slices: 1 for a 2-D image.")
        .def_property_readonly("channels", &SharedImage::channels, "Number of channels, 1 to 4.")
        .def_property_readonly(
            "dtype", [](const SharedImage& self) { return py::dtype(pixelTypeName(pixelsOf(self).pixelType())); },
            "NumPy dtype of the pixel values.")
        .def_property(
            "spacing", [](const SharedImage& self) -> Eigen::Vector3d { return pixelsOf(self).spacing(); },
            [](SharedImage& self, const Eigen::Vector3d& spacing) {
                // Tested here instead of through pixelsOf because the setter needs mutable access
                // to mem().
                if (!self.mem()) throw py::value_error("the image holds no pixels");
                // Validation runs before storing, so a rejected spacing leaves the image
                // unchanged.
                self.mem()->setSpacing(checkedSpacing(spacing));
            },
            "Size of a pixel along x, y and z, a new (3,) float64 array (millimetres for "
            "metric images, else 1).")
        .def(
            "numpy", [](const SharedImage& self) { return imageToArray(pixelsOf(self)); },
            doc(R"(
            The pixels as a new array (a copy: changing it does not change the image):
            ``(H, W, C)`` for a 2-D image, ``(D, H, W, C)`` for a volume of ``D`` slices.)")
                .c_str())
        .def(
            "__array__",
            [](const SharedImage& self, py::object dtype, py::object) {
                // NumPy's array protocol hook, so numpy.asarray(image, dtype) converts the freshly
                // built array.
                return withDtype(imageToArray(pixelsOf(self)), dtype);
            },
            py::arg("dtype") = py::none(), py::arg("copy") = py::none())
        .def(
            "matrix_to_world", [](const SharedImage& self) { return rowMajor(self.matrixToWorld()); },
            "Transform from the image's frame to world coordinates, a new (4, 4) float64 array.")
        .def(
            "set_matrix_to_world",
            [](SharedImage& self, const Eigen::Matrix4d& matrix) {
                // The matrix is vetted by checkedWorldMatrix before it replaces the transform;
                // pybind11/eigen.h converts any (4, 4) array-like argument.
                self.setMatrixToWorld(checkedWorldMatrix(matrix, "matrix"));
            },
            py::arg("matrix"), "Sets the transform from the image's frame to world coordinates (finite, invertible).")
        .def(
            "matrix_from_world", [](const SharedImage& self) { return rowMajor(self.matrixFromWorld()); },
            "Transform from world coordinates to the image's frame, a new (4, 4) float64 array.")
        .def(
            "set_matrix_from_world",
            [](SharedImage& self, const Eigen::Matrix4d& matrix) {
                // Same checks as set_matrix_to_world, for the inverse direction.
                self.setMatrixFromWorld(checkedWorldMatrix(matrix, "matrix"));
            },
            py::arg("matrix"), "Sets the transform from world coordinates to the image's frame (finite, invertible).")
        .def("__repr__", [](const SharedImage& self) { return "SharedImage(" + geometryText(self) + ")"; });

    set.def(py::init<>(), "An empty image set.")
        .def(py::init([](py::object array, std::optional<bool> channelsLast) {
                 // channels_last None lets the array's shape choose between channels-last and a
                 // stack of gray images, as the class doc lists; images are added in array order.
                 auto images = imagesFromArray(array, channelsLast, "array");
                 auto result = std::make_shared<SharedImageSet>();
                 for (auto& pixels : images) result->add(std::move(pixels));
                 return result;
             }),
             py::arg("array"), py::kw_only(), py::arg("channels_last") = py::none(),
             "An image set with a copy of the pixels of ``array``; see the class description "
             "for the shapes and dtypes.")
        .def("__len__", &SharedImageSet::size)
        .def(
            "__getitem__",
            [](const SharedImageSet& self, int index) { return self.getShared(checkedIndex(index, self.size())); },
            py::arg("index"), "The image at ``index`` (negative counts from the end), shared with the set.")
        .def(
            "__iter__",
            // Iterators into the set's vector would dangle once the loop body adds or removes an
            // image; a snapshot cannot. It is copied before any Python object is made: making the
            // list may run the garbage collector, whose callbacks may add images.
            [](const SharedImageSet& self) {
                std::vector<std::shared_ptr<SharedImage>> snapshot = self.images();
                return py::iter(py::cast(std::move(snapshot)));
            },
            "Iterates over a snapshot of the images (shared with the set).")
        .def(
            "add",
            [](SharedImageSet& self, std::shared_ptr<SharedImage> image) {
                // pybind11 can pass Python None as a null shared_ptr to this overload, so it is
                // refused here; an array fails this overload's conversion and reaches the next
                // add, tried in registration order.
                if (!image) throw py::type_error("image must be a SharedImage or an image array, not None");
                self.add(std::move(image));
            },
            py::arg("image"), "Appends ``image`` without copying it: the set shares it.")
        .def(
            "add", [](SharedImageSet& self, py::object array) { self.add(imageFromArray(array, "image")); },
            py::arg("image"), "Appends a copy of an ``(H, W)`` or ``(H, W, C)`` image array.")
        .def("numpy", &setToArray,
             doc(R"(
            The pixels of all images as a new array (a copy: changing it does not change the
            set), ``(N, H, W, C)`` for 2-D images and ``(N, D, H, W, C)`` for volumes.
            ValueError when the set is empty or its images differ in size, channels or type.)")
                 .c_str())
        .def(
            "__array__",
            [](const SharedImageSet& self, py::object dtype, py::object) { return withDtype(setToArray(self), dtype); },
            py::arg("dtype") = py::none(), py::arg("copy") = py::none())
        .def_property(
            "modality", &SharedImageSet::modality, &SharedImageSet::setModality,
            "What produced the images, a :class:`Data.Modality`.")
        .def_property(
            "spacing",
            [](const SharedImageSet& self) -> std::optional<Eigen::Vector3d> {
                // Only the first image's spacing is reported; None for an empty set or one whose
                // first image has no pixels.
                if (self.empty() || !self.get(0)->mem()) return std::nullopt;
                return self.get(0)->mem()->spacing();
            },
            [](SharedImageSet& self, const Eigen::Vector3d& spacing) {
                // Validated once, then applied to every image holding pixels, skipping imageless
                // ones; since images are shared, other sets containing them see the new spacing
                // too.
                const Eigen::Vector3d checked = checkedSpacing(spacing);
                for (const auto& image : self.images())
                    if (image->mem()) image->mem()->setSpacing(checked);
            },
            "Pixel size (x, y, z) of the first image, a new (3,) float64 array, None for an empty "
            "set; setting it sets every image's.")
        .def("__repr__", [](const SharedImageSet& self) {
            // Only the first image's geometry is shown, even when later images differ.
            if (self.empty()) return std::string("SharedImageSet(size: 0)");
            return fmt::format("SharedImageSet(size: {}, {})", self.size(), geometryText(*self.get(0)));
        });
}

}  // namespace Tervalon::BaseBindings
