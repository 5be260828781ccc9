/*
 * Out-of-line parts of SharedImage: descriptor lookup, matrix inversion and deep copy.
 */
#include "platform/data/SharedImage.h"

#include <Eigen/LU>

namespace Tervalon {

ImageDescriptor SharedImage::descriptor() const {
    return m_mem ? m_mem->descriptor() : ImageDescriptor();
}

Eigen::Matrix4d SharedImage::matrixFromWorld() const { return m_worldFromImage.inverse(); }

void SharedImage::setMatrixFromWorld(const Eigen::Matrix4d& imageFromWorld) {
    m_worldFromImage = imageFromWorld.inverse();
}

std::shared_ptr<SharedImage> SharedImage::clone() const {
    auto copy = std::make_shared<SharedImage>(*this);
    // Copying shares the pixels, so they are replaced with a clone of the MemImage.
    if (m_mem) copy->m_mem = m_mem->clone();
    return copy;
}

}  // namespace Tervalon
