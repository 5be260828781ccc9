#pragma once

#include "platform/data/ImageDescriptor.h"

#include <opencv2/core/mat.hpp>

#include <memory>

namespace Tervalon {

/// Read-only view of an image's geometry and pixel type, common to every image kind.
class Image {
public:
    virtual ~Image();

    virtual int pixelType() const = 0;
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual int slices() const = 0;
    virtual int channels() const = 0;

    const Eigen::Vector3d& spacing() const { return m_spacing; }
    void setSpacing(const Eigen::Vector3d& spacing) { m_spacing = spacing; }
    bool isMetric() const { return m_isMetric; }
    void setMetric(bool metric) { m_isMetric = metric; }

    /// All of the above in one record.
    ImageDescriptor descriptor() const;

protected:
    Image() = default;
    Image(const Image&) = default;
    Image& operator=(const Image&) = default;

private:
    Eigen::Vector3d m_spacing = Eigen::Vector3d::Ones();
    bool m_isMetric = false;
};

/// An image in main memory, stored in one cv::Mat with interleaved channels.
/// A 2-D image is a plain rows=height x cols=width matrix. The slices of a 3-D image are
/// stacked along the rows (rows = height * slices), so each slice is a contiguous view.
/// Channel order of colour images is RGB(A).
class MemImage : public Image {
public:
    /// An image of the descriptor's size and type, zero-filled. Throws std::invalid_argument
    /// for a descriptor that cannot be allocated (see ImageDescriptor::validationError).
    static std::unique_ptr<MemImage> create(const ImageDescriptor& descriptor);
    /// Wraps `mat` (shared, not copied) as an image of `slices` slices stacked along the
    /// rows. Throws std::invalid_argument for an empty matrix, a depth without pixel type,
    /// more than 4 channels or a row count that is not a multiple of `slices`.
    static std::unique_ptr<MemImage> fromMat(cv::Mat mat, int slices = 1);

    int pixelType() const override;
    int width() const override { return m_mat.cols; }
    int height() const override { return m_slices > 0 ? m_mat.rows / m_slices : 0; }
    int slices() const override { return m_slices; }
    int channels() const override { return m_mat.channels(); }

    /// The whole pixel buffer (all slices). Change the pixels freely; replace the matrix
    /// only through setMat() so that the image's geometry stays consistent.
    const cv::Mat& mat() const { return m_mat; }
    cv::Mat& mat() { return m_mat; }
    /// A view of one slice (shares the pixels).
    cv::Mat slice(int index) const;
    /// Replaces the pixels; same rules as fromMat().
    void setMat(cv::Mat mat, int slices = 1);

    /// A deep copy (pixels included).
    std::unique_ptr<MemImage> clone() const;

private:
    MemImage() = default;
    cv::Mat m_mat;
    int m_slices = 1;
};

}  // namespace Tervalon
