#pragma once

#include "platform/data/Data.h"
#include "platform/data/SharedImage.h"

#include <memory>
#include <vector>

namespace Tervalon {

/// An ordered set of images (frames of a video, slices of a stack, ...) with one selected
/// image. Its kind is VOLUMESET when its first image has several slices, else IMAGESET.
class SharedImageSet : public Data {
public:
    SharedImageSet();
    /// A set holding `image` (no copy of the pixels).
    explicit SharedImageSet(std::unique_ptr<MemImage> image);
    explicit SharedImageSet(std::shared_ptr<MemImage> image);
    explicit SharedImageSet(std::shared_ptr<SharedImage> image);
    /// Deep copy: new images with copied pixels, copied components, name and placement.
    SharedImageSet(const SharedImageSet& other);
    SharedImageSet& operator=(const SharedImageSet& other);
    ~SharedImageSet() override;

    Kind kind() const override;
    std::unique_ptr<Data> cloneData() const override;

    int size() const { return static_cast<int>(m_images.size()); }
    bool empty() const { return m_images.empty(); }
    /// The image at `index`, the selected image for -1, null when there is none.
    SharedImage* get(int index = -1) const;
    /// Like get(), as the shared pointer that the set holds.
    std::shared_ptr<SharedImage> getShared(int index = -1) const;
    const std::vector<std::shared_ptr<SharedImage>>& images() const { return m_images; }

    /// Appends an image (shared, not copied); a null pointer is ignored.
    void add(std::shared_ptr<SharedImage> image);
    void add(std::shared_ptr<MemImage> image);
    void add(std::unique_ptr<MemImage> image);
    /// Removes the image at `index`; returns false when there is none.
    bool remove(int index);
    void clear();

    Modality modality() const { return m_modality; }
    void setModality(Modality modality) { m_modality = modality; }

    /// Index of the selected image: -1 when the set is empty, else 0 to size()-1.
    int selected() const;
    /// Selects an image; returns false (selection unchanged) for an index out of range.
    bool setSelected(int index);

    /// Descriptor of the first image; a default descriptor for an empty set.
    ImageDescriptor descriptor() const;
    /// Whether every image holds pixels of the first one's size and type (false when empty).
    bool pixelsAlike() const;

private:
    std::vector<std::shared_ptr<SharedImage>> m_images;
    Modality m_modality = NA;
    int m_selected = 0;
};

}  // namespace Tervalon
