/*
 * Crops point clouds and meshes in place to one box that is axis-aligned in its own frame and
 * placed in the world by a rigid transform. Unless setCropParam or configure supplies it first,
 * ensureBox derives the box once from the world bounds of all inputs. configure and configuration
 * share visitParameters, so both use the same parameter names. run checks the box and the inputs,
 * computes every result into a separate list, checks for interruption, and only then writes the
 * results back and signals each input as changed.
 */
#include "platform/vision/reconstruction/MeshPointCloudCroppingAlgorithm.h"

#include "platform/core/Interruption.h"
#include "platform/core/Log.h"
#include "platform/core/ParameterTable.h"
#include "platform/core/Properties.h"
#include "platform/core/RigidTransform.h"
#include "platform/data/DataList.h"
#include "platform/data/Mesh.h"
#include "platform/data/PointCloud.h"
#include "platform/vision/reconstruction/BoxCut.h"

#include <Eigen/LU>
#include <opencv2/core/utility.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

namespace Tervalon {

namespace {

constexpr const char* kName = "Cropping";

/// Grows [low, high] to hold the finite points (or vertices) of `data` in world coordinates:
/// the world box around the corners of their box in the data's frame.
void growWorldBounds(const Data& data, Eigen::Vector3d& low, Eigen::Vector3d& high) {
    // Data that is neither a point cloud nor a mesh leaves the bounds as they were.
    const std::vector<Eigen::Vector3d>* points = nullptr;
    if (const auto* cloud = dynamic_cast<const PointCloud*>(&data)) points = &cloud->points();
    if (const auto* mesh = dynamic_cast<const Mesh*>(&data)) points = &mesh->vertices();
    if (!points) return;
    Eigen::Vector3d dataLow = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
    Eigen::Vector3d dataHigh = -dataLow;
    for (const Eigen::Vector3d& p : *points)
        if (p.allFinite()) {
            dataLow = dataLow.cwiseMin(p);
            dataHigh = dataHigh.cwiseMax(p);
        }
    // With no finite point, dataLow stays +inf and dataHigh stays -inf, so this returns.
    if (!(dataLow.array() <= dataHigh.array()).all()) return;
    const Eigen::Matrix4d worldFromData = data.matrixToWorld();
    // Bit 0 of `corner` chooses x, bit 1 y and bit 2 z; corner 5 is (high x, low y, high z). Under
    // a rotation the world box around these eight corners can be looser than the points
    // themselves.
    for (int corner = 0; corner < 8; ++corner) {
        const Eigen::Vector3d p((corner & 1) ? dataHigh.x() : dataLow.x(), (corner & 2) ? dataHigh.y() : dataLow.y(),
                                (corner & 4) ? dataHigh.z() : dataLow.z());
        const Eigen::Vector3d q = worldFromData.topLeftCorner<3, 3>() * p + worldFromData.topRightCorner<3, 1>();
        low = low.cwiseMin(q);
        high = high.cwiseMax(q);
    }
}

/// What stays of a point cloud.
struct CroppedCloud {
    std::vector<Eigen::Vector3d> points, normals, colors;
};

/// The points of `cloud` that the box keeps, or for a dense cloud the grid with the others
/// made invalid.
CroppedCloud croppedCloud(const PointCloud& cloud, const BoxCut::Box& box, bool discardInside) {
    CroppedCloud result;
    const bool dense = cloud.isDense();
    const size_t count = cloud.points().size();
    // Uses char rather than vector<bool> so that parallel workers write separate bytes instead of
    // sharing packed bits.
    std::vector<char> keep(count);
    cv::parallel_for_(cv::Range(0, int(count)), [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) {
            const Eigen::Vector3d& p = cloud.points()[size_t(i)];
            // Non-finite points are dropped in both modes. Without the allFinite test, contains
            // would return false for them and the comparison with discardInside would then keep
            // them.
            keep[size_t(i)] = p.allFinite() && box.contains(box.inBox(p)) != discardInside;
        }
    });
    const size_t kept = size_t(std::count(keep.begin(), keep.end(), char(1)));
    // A dense cloud keeps its size and order: dropped points become NaN, and normals and colours
    // are returned unchanged.
    if (dense) {
        result.points = cloud.points();
        for (size_t i = 0; i < count; ++i)
            if (!keep[i]) result.points[i] = Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
        result.normals = cloud.normals();
        result.colors = cloud.colors();
        return result;
    }
    // An array whose length differs from the point count, such as one with no normals, comes back
    // empty.
    auto select = [&](const std::vector<Eigen::Vector3d>& values, std::vector<Eigen::Vector3d>& out) {
        if (values.size() != count) return;
        out.reserve(kept);
        for (size_t i = 0; i < count; ++i)
            if (keep[i]) out.push_back(values[i]);
    };
    select(cloud.points(), result.points);
    select(cloud.normals(), result.normals);
    select(cloud.colors(), result.colors);
    return result;
}

}  // namespace

MeshPointCloudCroppingAlgorithm::MeshPointCloudCroppingAlgorithm(std::vector<Data*> data)
    : Algorithm(static_cast<int>(data.size())), m_data(std::move(data)) {}

// Runs at most once. m_boxSet is set before the bounds are known, so inputs without finite points
// leave m_center and m_extent as they were.
void MeshPointCloudCroppingAlgorithm::ensureBox() const {
    if (m_boxSet) return;
    m_boxSet = true;
    // A box that holds every object, grown by a hair so that the outermost points are
    // safely inside and a flat object still gets a box with volume.
    Eigen::Vector3d low = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
    Eigen::Vector3d high = -low;
    for (const Data* data : m_data)
        if (data) growWorldBounds(*data, low, high);
    if (!(low.array() <= high.array()).all()) return;
    // Example: bounds from (0, 0, 0) to (2, 0, 0) give margin max(2e-6, 1e-9) = 2e-6 and extent (2
    // + 4e-6, 4e-6, 4e-6). A lone point at the origin gives margin 1e-9 and extent 2e-9 on each
    // axis.
    const double margin = std::max(1e-6 * (high - low).norm(), 1e-9 * std::max(1.0, high.cwiseAbs().maxCoeff()));
    m_center = 0.5 * (low + high);
    m_extent = (high - low).array() + 2.0 * margin;
}

MeshPointCloudCroppingAlgorithm::~MeshPointCloudCroppingAlgorithm() = default;

bool MeshPointCloudCroppingAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    if (data.empty()) return refuse("nothing to crop");
    for (int i = 0; i < data.size(); ++i)
        if (!dynamic_cast<PointCloud*>(data.get(i)) && !dynamic_cast<Mesh*>(data.get(i)))
            return refuse(fmt::format("entry {} is neither a point cloud nor a mesh", i));
    if (algorithm) *algorithm = new MeshPointCloudCroppingAlgorithm(data.data());
    return true;
}

// Calls ensureBox first, so callers see the derived box before anything has been set.
void MeshPointCloudCroppingAlgorithm::cropParam(Eigen::Vector3d& center, Eigen::Vector3d& extent, bool& discardInside,
                                                Eigen::Matrix4d& transform, bool& closeHoles) const {
    ensureBox();
    center = m_center;
    extent = m_extent;
    discardInside = m_discardInside;
    transform = m_transform;
    closeHoles = m_closeHoles;
}

void MeshPointCloudCroppingAlgorithm::setCropParam(const Eigen::Vector3d& center, const Eigen::Vector3d& extent,
                                                   bool discardInside, const Eigen::Matrix4d& transform,
                                                   bool closeHoles) {
    // Marking the box as set stops a later ensureBox from replacing these values.
    m_boxSet = true;
    m_center = center;
    m_extent = extent;
    m_discardInside = discardInside;
    m_transform = transform;
    m_closeHoles = closeHoles;
}

// Self is the algorithm, const or not, so a single list of names and fields serves both reading
// and writing.
template <class Self, class Visit>
void MeshPointCloudCroppingAlgorithm::visitParameters(Self& self, Visit&& visit) {
    visit("BoxCenter", self.m_center);
    visit("BoxExtent", self.m_extent);
    visit("DiscardInside", self.m_discardInside);
    visit("BoxTransform", self.m_transform);
    visit("CloseHoles", self.m_closeHoles);
}

void MeshPointCloudCroppingAlgorithm::configure(const Properties* properties) {
    if (!properties) return;
    // The default box is computed before reading, because ensureBox runs only once and would
    // otherwise overwrite the values just read when it first runs later.
    ensureBox();
    visitParameters(*this, ParameterReader{properties});
}

void MeshPointCloudCroppingAlgorithm::configuration(Properties* properties) const {
    if (!properties) return;
    ensureBox();
    visitParameters(*this, ParameterWriter{properties});
}

std::string MeshPointCloudCroppingAlgorithm::boxError() const {
    ensureBox();
    if (!m_center.allFinite())
        return fmt::format("the box centre must be finite, got ({}, {}, {})", m_center.x(), m_center.y(), m_center.z());
    if (!m_extent.allFinite() || (m_extent.array() <= 0.0).any())
        return fmt::format("the box extent must be positive and finite on every axis, got ({}, {}, {})", m_extent.x(),
                           m_extent.y(), m_extent.z());
    if (!isRigidTransform(m_transform)) return "the box transform must be a finite rigid transform (a rotation and a translation)";
    return {};
}

std::string MeshPointCloudCroppingAlgorithm::runName() const { return kName; }

int MeshPointCloudCroppingAlgorithm::run() {
    const std::string error = boxError();
    if (!error.empty()) {
        return fail(InvalidInput, error);
    }
    // The constructor accepts any vector, including an empty one, so run rejects that case itself.
    if (m_data.empty()) {
        return fail(IncompleteInput, "nothing to crop");
    }
    for (size_t i = 0; i < m_data.size(); ++i) {
        if (!dynamic_cast<PointCloud*>(m_data[i]) && !dynamic_cast<Mesh*>(m_data[i])) {
            return fail(InvalidInput, fmt::format("entry {} is neither a point cloud nor a mesh", i));
        }
        if (const auto* mesh = dynamic_cast<const Mesh*>(m_data[i])) {
            const std::string invalid = mesh->validationError();
            if (!invalid.empty()) {
                return fail(InvalidInput, fmt::format("mesh {} is inconsistent: {}", i, invalid));
            }
        }
    }

    // Everything is cropped first and written back only when all of it worked.
    std::vector<std::variant<CroppedCloud, Mesh>> results;
    results.reserve(m_data.size());
    const Eigen::Matrix4d boxFromWorld = m_transform.inverse();
    // Within a billionth of the box's size a point is on a face, however small the box (a
    // tenth of a nanometre did for a box of 10 nm in metres); far from the origin, where
    // positions carry rounding of their own, a few units in the last place of the box's
    // position are added, not a billionth of that distance (a millimetre at 1e9 mm).
    const double place =
        std::max(m_center.cwiseAbs().maxCoeff(), m_transform.topRightCorner<3, 1>().cwiseAbs().maxCoeff());
    const double tolerance = 1e-9 * m_extent.maxCoeff() + 64.0 * std::numeric_limits<double>::epsilon() * place;
    for (size_t i = 0; i < m_data.size(); ++i) {
        BoxCut::Box box;
        // Maps the data's own coordinates through the world into the box frame, where the box is
        // axis-aligned around m_center with half the extent on each side.
        box.boxFromData = boxFromWorld * m_data[i]->matrixToWorld();
        box.center = m_center;
        box.halfExtent = 0.5 * m_extent;
        box.tolerance = tolerance;
        if (const auto* cloud = dynamic_cast<const PointCloud*>(m_data[i])) {
            results.emplace_back(croppedCloud(*cloud, box, m_discardInside));
        } else {
            int openLoops = 0;
            results.emplace_back(
                BoxCut::cutMesh(*dynamic_cast<const Mesh*>(m_data[i]), box, m_discardInside, m_closeHoles, &openLoops));
            // Open loops produce only a warning; the cut mesh is still written back.
            if (openLoops > 0)
                Log::warning(fmt::format("{}: {} cut outline(s) of mesh {} could not be closed and stay open", kName,
                                         openLoops, i));
        }
    }

    // A Ctrl-C that came while this ran is heard before the inputs change, not after: heard
    // once the call has returned, it raised with the inputs already changed.
    Interruption::check();
    // results holds one entry per input in the same order, and each entry's alternative matches
    // the type tested when it was built, so std::get cannot throw here. Mesh fields other than
    // these six are left as they were.
    for (size_t i = 0; i < m_data.size(); ++i) {
        if (auto* cloud = dynamic_cast<PointCloud*>(m_data[i])) {
            CroppedCloud& cropped = std::get<CroppedCloud>(results[i]);
            cloud->points() = std::move(cropped.points);
            cloud->normals() = std::move(cropped.normals);
            cloud->colors() = std::move(cropped.colors);
        } else {
            auto* mesh = dynamic_cast<Mesh*>(m_data[i]);
            Mesh& cut = std::get<Mesh>(results[i]);
            mesh->vertices() = std::move(cut.vertices());
            mesh->faces() = std::move(cut.faces());
            mesh->vertexNormals() = std::move(cut.vertexNormals());
            mesh->vertexColors() = std::move(cut.vertexColors());
            mesh->faceNormals() = std::move(cut.faceNormals());
            mesh->triangleUVs() = std::move(cut.triangleUVs());
        }
    }
    // Signals are sent only after every input has been written, so no listener sees a partly
    // cropped set.
    for (Data* data : m_data) data->signalDataChanged.emitSignal();
    return Success;
}

}  // namespace Tervalon
