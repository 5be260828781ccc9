/*
 * Keeps an ordered list of shared images with a selected index and a modality. Copies clone every
 * image, so a copy never shares pixels with its source, while add stores the given pointer as is.
 * Changes to the list emit signalDataChanged; selection changes do not.
 */
#include "platform/data/SharedImageSet.h"

#include <algorithm>

namespace Tervalon {

SharedImageSet::SharedImageSet() = default;

SharedImageSet::SharedImageSet(std::unique_ptr<MemImage> image) { add(std::move(image)); }

SharedImageSet::SharedImageSet(std::shared_ptr<MemImage> image) { add(std::move(image)); }

SharedImageSet::SharedImageSet(std::shared_ptr<SharedImage> image) { add(std::move(image)); }

SharedImageSet::SharedImageSet(const SharedImageSet& other)
    : Data(other), m_modality(other.m_modality), m_selected(other.m_selected) {
    m_images.reserve(other.m_images.size());
    for (const auto& image : other.m_images) m_images.push_back(image->clone());
}

SharedImageSet& SharedImageSet::operator=(const SharedImageSet& other) {
    if (this == &other) return *this;
    // Clones are made into a local vector before this set changes, so a throwing clone leaves the
    // set as it was.
    std::vector<std::shared_ptr<SharedImage>> images;
    images.reserve(other.m_images.size());
    for (const auto& image : other.m_images) images.push_back(image->clone());
    Data::operator=(other);
    m_images.swap(images);
    m_modality = other.m_modality;
    m_selected = other.m_selected;
    signalDataChanged.emitSignal();
    return *this;
}

SharedImageSet::~SharedImageSet() = default;

// Decided by the first image only: more than one slice means VOLUMESET, and an empty set is an
// IMAGESET.
Data::Kind SharedImageSet::kind() const {
    const SharedImage* first = m_images.empty() ? nullptr : m_images.front().get();
    return first && first->slices() > 1 ? VOLUMESET : IMAGESET;
}

std::unique_ptr<Data> SharedImageSet::cloneData() const {
    return std::make_unique<SharedImageSet>(*this);
}

SharedImage* SharedImageSet::get(int index) const { return getShared(index).get(); }

std::shared_ptr<SharedImage> SharedImageSet::getShared(int index) const {
    // -1 stands for the selected image; on an empty set that is -1 again, so the result is null.
    if (index == -1) index = selected();
    if (index < 0 || index >= size()) return nullptr;
    return m_images[size_t(index)];
}

void SharedImageSet::add(std::shared_ptr<SharedImage> image) {
    if (!image) return;
    m_images.push_back(std::move(image));
    signalDataChanged.emitSignal();
}

void SharedImageSet::add(std::shared_ptr<MemImage> image) {
    if (image) add(std::make_shared<SharedImage>(std::move(image)));
}

void SharedImageSet::add(std::unique_ptr<MemImage> image) {
    if (image) add(std::shared_ptr<MemImage>(std::move(image)));
}

bool SharedImageSet::remove(int index) {
    if (index < 0 || index >= size()) return false;
    m_images.erase(m_images.begin() + index);
    // Keeps the selection in range: with 3 images and image 2 selected, removing index 2 moves the
    // selection to 1.
    if (m_selected >= size()) m_selected = std::max(0, size() - 1);
    signalDataChanged.emitSignal();
    return true;
}

void SharedImageSet::clear() {
    if (m_images.empty()) return;
    m_images.clear();
    m_selected = 0;
    signalDataChanged.emitSignal();
}

int SharedImageSet::selected() const {
    // Clamped on read as well, so it is -1 for an empty set and otherwise at most the last index.
    if (m_images.empty()) return -1;
    return std::min(m_selected, size() - 1);
}

bool SharedImageSet::setSelected(int index) {
    // An out-of-range index is rejected and the selection kept.
    if (index < 0 || index >= size()) return false;
    m_selected = index;
    return true;
}

ImageDescriptor SharedImageSet::descriptor() const {
    return m_images.empty() ? ImageDescriptor() : m_images.front()->descriptor();
}

bool SharedImageSet::pixelsAlike() const {
    // False for an empty set or a first image without pixels; otherwise true only when every image
    // has pixels whose size and type match the first's.
    if (m_images.empty() || !m_images.front()->mem()) return false;
    const cv::Mat& first = m_images.front()->mem()->mat();
    return std::all_of(m_images.begin(), m_images.end(), [&](const std::shared_ptr<SharedImage>& image) {
        return image->mem() && image->mem()->mat().size() == first.size() && image->mem()->mat().type() == first.type();
    });
}

}  // namespace Tervalon
