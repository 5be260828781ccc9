#pragma once

#include "platform/data/Data.h"
#include "platform/data/SharedImageSet.h"
#include "platform/vision/stereo/StereoImage.h"

#include <memory>
#include <vector>

namespace Tervalon {

/// The container of stereo image data: a left and a right image set whose images at equal
/// indices form one stereo pair, with the set's own name, data components (a stereo set
/// should carry a StereoCalibrationDataComponent) and world placement. It derives from Data
/// only, not from SharedImageSet, so nothing that looks for image sets mistakes it for one.
///
/// The two image sets are the set's own and are handed out as they are: images added to
/// them through leftImageSet()/rightImageSet() belong to the stereo set. The number of pairs
/// is the length of the shorter of the two, so every index below size() has both halves.
class StereoSharedImageSet : public Data {
public:
    /// An empty set (two empty image sets).
    StereoSharedImageSet();
    /// A set over the given image sets, which it then holds (no copy). Null sets are
    /// replaced by empty ones; sets of different lengths are refused (std::invalid_argument).
    StereoSharedImageSet(std::shared_ptr<SharedImageSet> left, std::shared_ptr<SharedImageSet> right);
    /// New image sets holding the same images as `other`'s (the pixels are shared, not
    /// copied), with `other`'s name, components and placement. cloneData() copies pixels.
    StereoSharedImageSet(const StereoSharedImageSet& other);
    StereoSharedImageSet& operator=(const StereoSharedImageSet& other) = delete;
    ~StereoSharedImageSet() override;

    /// STEREOIMAGESET.
    Kind kind() const override;
    /// A deep copy: new images with copied pixels, copied components, name and placement.
    std::unique_ptr<Data> cloneData() const override;

    /// Number of stereo pairs.
    int size() const;
    bool empty() const { return size() == 0; }

    /// The pair at `index` (0 to size()-1) as a new StereoImage sharing the set's two
    /// images; empty for any other index (-1 included: there is no "selected" pair).
    std::shared_ptr<StereoImage> get(int index) const;

    /// Appends the pair's halves to the left and the right image set (shared, not copied).
    /// A null pair is refused with std::invalid_argument.
    void add(std::shared_ptr<StereoImage> pair);
    /// Appends every pair in order; when any entry is null nothing is added and
    /// std::invalid_argument is thrown.
    void add(const std::vector<std::shared_ptr<StereoImage>>& pairs);

    /// The set's own image sets (never null).
    std::shared_ptr<SharedImageSet> leftImageSet() const { return m_left; }
    std::shared_ptr<SharedImageSet> rightImageSet() const { return m_right; }

private:
    std::shared_ptr<SharedImageSet> m_left;
    std::shared_ptr<SharedImageSet> m_right;
};

/// A new image set holding the same images as `source` (shared, not copied) with its name,
/// components, placement and modality.
std::shared_ptr<SharedImageSet> shareImages(const SharedImageSet& source);

}  // namespace Tervalon
