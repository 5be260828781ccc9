/*
 * Holds stereo pairs as two parallel image sets whose lengths must be equal at construction.
 * Copies come in two depths: the copy constructor shares pixels through new image sets made by
 * shareImages, while cloneData copies the image sets themselves.
 */
#include "platform/vision/stereo/StereoSharedImageSet.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace Tervalon {

// The image pointers are added one by one, so the new set and the source share pixels, but adding
// to one does not change the other.
std::shared_ptr<SharedImageSet> shareImages(const SharedImageSet& source) {
    auto result = std::make_shared<SharedImageSet>();
    result->setName(source.name());
    result->components() = source.components();
    result->setMatrixToWorld(source.matrixToWorld());
    result->setModality(source.modality());
    for (const auto& image : source.images()) result->add(image);
    // The selection is set after the images are added, so the index refers to images already
    // present.
    result->setSelected(source.selected());
    return result;
}

StereoSharedImageSet::StereoSharedImageSet()
    : m_left(std::make_shared<SharedImageSet>()), m_right(std::make_shared<SharedImageSet>()) {}

StereoSharedImageSet::StereoSharedImageSet(std::shared_ptr<SharedImageSet> left,
                                           std::shared_ptr<SharedImageSet> right)
    : m_left(left ? std::move(left) : std::make_shared<SharedImageSet>()),
      m_right(right ? std::move(right) : std::make_shared<SharedImageSet>()) {
    // This is checked after null sets are replaced, so one null and one non-empty set is refused
    // too, for example lengths 0 and 3.
    if (m_left->size() != m_right->size())
        throw std::invalid_argument(
            fmt::format("The left and the right image set of a stereo set must be of equal length, got {} and {}",
                        m_left->size(), m_right->size()));
}

StereoSharedImageSet::StereoSharedImageSet(const StereoSharedImageSet& other)
    : Data(other), m_left(shareImages(*other.m_left)), m_right(shareImages(*other.m_right)) {}

StereoSharedImageSet::~StereoSharedImageSet() = default;

Data::Kind StereoSharedImageSet::kind() const { return STEREOIMAGESET; }

// Built through the checking constructor from copies of both image sets, then given the set's own
// name, components and placement.
std::unique_ptr<Data> StereoSharedImageSet::cloneData() const {
    auto copy = std::make_unique<StereoSharedImageSet>(std::make_shared<SharedImageSet>(*m_left),
                                                       std::make_shared<SharedImageSet>(*m_right));
    copy->setName(name());
    copy->components() = components();
    copy->setMatrixToWorld(matrixToWorld());
    return copy;
}

// The minimum keeps every index below size() valid on both sides, even if images were added to
// only one set through leftImageSet() or rightImageSet().
int StereoSharedImageSet::size() const { return std::min(m_left->size(), m_right->size()); }

std::shared_ptr<StereoImage> StereoSharedImageSet::get(int index) const {
    if (index < 0 || index >= size()) return nullptr;
    return std::make_shared<StereoImage>(m_left->images()[size_t(index)], m_right->images()[size_t(index)]);
}

void StereoSharedImageSet::add(std::shared_ptr<StereoImage> pair) {
    if (!pair) throw std::invalid_argument("Cannot add a missing StereoImage to a stereo set");
    m_left->add(pair->left());
    m_right->add(pair->right());
}

void StereoSharedImageSet::add(const std::vector<std::shared_ptr<StereoImage>>& pairs) {
    // All entries are checked before the first one is added, so a null at item 2 leaves the set as
    // it was.
    for (size_t i = 0; i < pairs.size(); ++i)
        if (!pairs[i])
            throw std::invalid_argument(fmt::format("Cannot add a missing StereoImage (item {}) to a stereo set", i));
    for (const auto& pair : pairs) add(pair);
}

}  // namespace Tervalon
