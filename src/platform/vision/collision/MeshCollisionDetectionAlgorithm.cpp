#include "platform/vision/collision/MeshCollisionDetectionAlgorithm.h"

#include "platform/core/Log.h"
#include "platform/core/Properties.h"
#include "platform/data/DataList.h"
#include "platform/data/Mesh.h"
#include "platform/vision/collision/MeshGroupCollisionDetection.h"

#include <fmt/format.h>

#include <cmath>

namespace Tervalon {

MeshCollisionDetectionAlgorithm::MeshCollisionDetectionAlgorithm(const Mesh& first, const Mesh& second)
    : Algorithm(2), m_first(first), m_second(second) {}

MeshCollisionDetectionAlgorithm::~MeshCollisionDetectionAlgorithm() = default;

bool MeshCollisionDetectionAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm) {
    if (data.size() != 2) return false;
    const auto* first = dynamic_cast<const Mesh*>(data.get(0));
    const auto* second = dynamic_cast<const Mesh*>(data.get(1));
    if (!first || !second || first->faces().empty() || second->faces().empty()) return false;
    if (algorithm) *algorithm = new MeshCollisionDetectionAlgorithm(*first, *second);
    return true;
}

void MeshCollisionDetectionAlgorithm::configure(const Properties* properties) {
    if (properties) properties->param("safetyDistance", m_safetyDistance);
}

void MeshCollisionDetectionAlgorithm::configuration(Properties* properties) const {
    if (properties) properties->setParam("safetyDistance", m_safetyDistance);
}

void MeshCollisionDetectionAlgorithm::configureDefaults() { m_safetyDistance = 0.0f; }

std::optional<bool> MeshCollisionDetectionAlgorithm::doMeshesCollide() {
    compute();
    if (status() != Success) return std::nullopt;
    return m_collide;
}

int MeshCollisionDetectionAlgorithm::run() {
    m_collide = false;
    if (!std::isfinite(m_safetyDistance) || m_safetyDistance < 0.0f) {
        Log::error(fmt::format("Mesh collision: the safety distance must be a finite number >= 0, got {}",
                               m_safetyDistance));
        return InvalidInput;
    }
    try {
        MeshGroupCollisionDetection detection;
        const int first = detection.addMeshToGroup(m_first, 0);
        const int second = detection.addMeshToGroup(m_second, 1);
        m_collide = detection.doMeshesCollide(first, second, m_safetyDistance);
    } catch (const std::exception& e) {
        Log::error(std::string("Mesh collision: ") + e.what());
        return InvalidInput;
    }
    return Success;
}

}  // namespace Tervalon
