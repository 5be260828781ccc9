// Filters that work on the grid of a dense cloud (its index map and depth image), with
// OpenCV's morphology and connected components. Sparse clouds have no grid: these
// filters hand them back unchanged.

#include "platform/data/PointCloud.h"
#include "platform/vision/filtering/PointCloudFilters.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace Tervalon::Filtering {

namespace {

/// 255 where the dense cloud has a finite point, 0 elsewhere.
cv::Mat validMask(const PointCloud& cloud) {
    cv::Mat mask(cloud.height(), cloud.width(), CV_8U);
    for (int y = 0; y < cloud.height(); ++y)
        for (int x = 0; x < cloud.width(); ++x)
            mask.at<uint8_t>(y, x) = cloud.points()[size_t(y) * size_t(cloud.width()) + size_t(x)].allFinite() ? 255 : 0;
    return mask;
}

std::vector<bool> maskToKeep(const cv::Mat& mask) {
    std::vector<bool> keep(size_t(mask.rows) * size_t(mask.cols));
    for (int y = 0; y < mask.rows; ++y)
        for (int x = 0; x < mask.cols; ++x) keep[size_t(y) * size_t(mask.cols) + size_t(x)] = mask.at<uint8_t>(y, x) != 0;
    return keep;
}

/// A radius never needs to exceed the grid: larger ones act the same and cost more.
int limitToGrid(const PointCloud& cloud, int radius) { return std::min(radius, std::max(cloud.width(), cloud.height())); }

}  // namespace

CloudContents removeBorders(const PointCloud& cloud, const Settings& s) {
    if (!cloud.isDense()) return copyOf(cloud);
    cv::Mat mask = validMask(cloud);
    const int radius = limitToGrid(cloud, s.borderPixels);
    if (radius > 0) {
        // Only the edges of the valid region erode, not the edges of the image: the crop
        // below is for those.
        const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * radius + 1, 2 * radius + 1));
        cv::erode(mask, mask, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar(255));
    }
    const Eigen::Vector4i& crop = s.borderCrop;
    for (int y = 0; y < mask.rows; ++y)
        for (int x = 0; x < mask.cols; ++x)
            if (x < crop[0] || x >= mask.cols - crop[1] || y < crop[2] || y >= mask.rows - crop[3])
                mask.at<uint8_t>(y, x) = 0;
    return keepPoints(cloud, maskToKeep(mask));
}

CloudContents connectedComponentRemoval(const PointCloud& cloud, const Settings& s) {
    if (!cloud.isDense()) return copyOf(cloud);
    const cv::Mat mask = validMask(cloud);
    cv::Mat joined = mask;
    const int radius = limitToGrid(cloud, s.connectedComponentDilationRadius);
    if (radius > 0) {
        // Dilating by a disc is keeping what lies within the radius of a valid pixel: a
        // distance transform costs the same for any radius.
        cv::Mat distance;
        cv::distanceTransform(mask == 0, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
        joined = distance <= float(radius);
    }
    cv::Mat labels;
    const int count = cv::connectedComponents(joined, labels, 8, CV_32S);
    // Sizes count the cloud's own points, not the pixels the dilation added.
    std::vector<long long> sizes(size_t(std::max(count, 1)), 0);
    for (int y = 0; y < mask.rows; ++y)
        for (int x = 0; x < mask.cols; ++x)
            if (mask.at<uint8_t>(y, x)) ++sizes[size_t(labels.at<int>(y, x))];
    std::vector<int> order;
    for (int label = 1; label < count; ++label)
        if (sizes[size_t(label)] > 0 && sizes[size_t(label)] >= s.connectedComponentMinSize) order.push_back(label);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return sizes[size_t(a)] > sizes[size_t(b)]; });
    if (order.size() > size_t(s.connectedComponentMaxNumber)) order.resize(size_t(s.connectedComponentMaxNumber));
    std::vector<bool> kept(size_t(std::max(count, 1)), false);
    for (int label : order) kept[size_t(label)] = true;

    std::vector<bool> keep(cloud.points().size(), false);
    for (int y = 0; y < mask.rows; ++y)
        for (int x = 0; x < mask.cols; ++x)
            if (mask.at<uint8_t>(y, x) && kept[size_t(labels.at<int>(y, x))])
                keep[size_t(y) * size_t(mask.cols) + size_t(x)] = true;
    return keepPoints(cloud, keep);
}

CloudContents flyingPixelFilter(const PointCloud& cloud, const Settings& s) {
    if (!cloud.isDense()) return copyOf(cloud);
    const int width = cloud.width(), height = cloud.height();
    const auto& points = cloud.points();
    const int window = s.flyingPixelWindowSize % 2 == 0 ? s.flyingPixelWindowSize - 1 : s.flyingPixelWindowSize;
    const int half = limitToGrid(cloud, window / 2);
    const std::vector<bool> valid = finitePoints(cloud);
    // One byte per point: rows of a chunk need not fill whole words of packed flags, and a
    // word at a chunk's edge would be written by two threads.
    std::vector<uint8_t> keep(valid.begin(), valid.end());
    parallelFor(size_t(height), [&](size_t begin, size_t end) {
        for (int y = int(begin); y < int(end); ++y)
            for (int x = 0; x < width; ++x) {
                const size_t i = size_t(y) * size_t(width) + size_t(x);
                if (!valid[i]) continue;
                const double depth = points[i].z();
                double sum = 0.0;
                int others = 0;
                for (int v = std::max(0, y - half); v <= std::min(height - 1, y + half); ++v)
                    for (int u = std::max(0, x - half); u <= std::min(width - 1, x + half); ++u) {
                        const size_t j = size_t(v) * size_t(width) + size_t(u);
                        if (j == i || !valid[j]) continue;
                        sum += std::abs(points[j].z() - depth);
                        ++others;
                    }
                if (others > 0 && sum / others > s.flyingPixelMaxAllowedDepthVar) keep[i] = 0;
            }
    });
    return keepPoints(cloud, keep);
}

}  // namespace Tervalon::Filtering
