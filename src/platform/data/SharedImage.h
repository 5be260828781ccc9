#pragma once

#include "platform/data/MemImage.h"

#include <Eigen/Core>

#include <memory>

namespace Tervalon {

/// One image of an image set: the pixels (shared, so several sets can hold the same
/// image without copying) and the image's own placement in the world.
class SharedImage {
public:
    SharedImage() = default;
    explicit SharedImage(std::shared_ptr<MemImage> image) : m_mem(std::move(image)) {}
    explicit SharedImage(std::unique_ptr<MemImage> image) : m_mem(std::move(image)) {}

    /// The pixels, or null when the image holds none.
    MemImage* mem() const { return m_mem.get(); }
    const std::shared_ptr<MemImage>& sharedMem() const { return m_mem; }
    void setMem(std::shared_ptr<MemImage> image) { m_mem = std::move(image); }
    /// The image's geometry and type, or null when it holds none.
    Image* img() const { return m_mem.get(); }

    /// Geometry and type of the pixels; a default descriptor (0 x 0) when there are none.
    ImageDescriptor descriptor() const;
    int width() const { return m_mem ? m_mem->width() : 0; }
    int height() const { return m_mem ? m_mem->height() : 0; }
    int slices() const { return m_mem ? m_mem->slices() : 0; }
    int channels() const { return m_mem ? m_mem->channels() : 0; }
    int pixelType() const { return m_mem ? m_mem->pixelType() : 0; }

    const Eigen::Matrix4d& matrixToWorld() const { return m_worldFromImage; }
    void setMatrixToWorld(const Eigen::Matrix4d& worldFromImage) { m_worldFromImage = worldFromImage; }
    Eigen::Matrix4d matrixFromWorld() const;
    void setMatrixFromWorld(const Eigen::Matrix4d& imageFromWorld);

    /// A deep copy: new pixels, same placement.
    std::shared_ptr<SharedImage> clone() const;

private:
    std::shared_ptr<MemImage> m_mem;
    Eigen::Matrix4d m_worldFromImage = Eigen::Matrix4d::Identity();
};

}  // namespace Tervalon
