/*
 * Gives algorithms typed access to their inputs and outputs. DataList only borrows pointers and
 * filters them with dynamic_cast, skipping null entries. OwningDataList holds unique_ptrs and
 * lends a DataList view through borrow(). It hands entries out by moving ownership to the caller,
 * after which it no longer holds them. Image queries on both go through imageMatches, where
 * UNKNOWN and NA accept any value.
 */
#include "platform/data/DataList.h"

#include "platform/data/Mesh.h"
#include "platform/data/PointCloud.h"
#include "platform/data/TrackingSequence.h"

namespace Tervalon {

namespace {
bool imageMatches(const SharedImageSet& images, Data::Kind kind, Data::Modality modality) {
    return (kind == Data::UNKNOWN || images.kind() == kind) &&
           (modality == Data::NA || images.modality() == modality);
}
}  // namespace

std::vector<SharedImageSet*> DataList::getImages(Data::Kind kind, Data::Modality modality) const {
    std::vector<SharedImageSet*> result;
    for (SharedImageSet* images : getAll<SharedImageSet>())
        if (imageMatches(*images, kind, modality)) result.push_back(images);
    return result;
}

std::vector<PointCloud*> DataList::getPointClouds() const { return getAll<PointCloud>(); }

std::vector<Mesh*> DataList::getMeshes() const { return getAll<Mesh>(); }

std::vector<TrackingSequence*> DataList::getTrackingSequences() const { return getAll<TrackingSequence>(); }

OwningDataList::~OwningDataList() = default;

void OwningDataList::add(std::unique_ptr<Data> data) {
    if (data) m_data.push_back(std::move(data));
}

std::unique_ptr<Data> OwningDataList::take(int index) {
    // Out of range gives an empty pointer and leaves the list unchanged.
    if (index < 0 || index >= size()) return nullptr;
    std::unique_ptr<Data> taken = std::move(m_data[size_t(index)]);
    // Erasing shifts later entries down by one, so the indices of entries after `index` change.
    m_data.erase(m_data.begin() + index);
    return taken;
}

DataList OwningDataList::borrow() const {
    DataList list;
    for (const auto& d : m_data) list.add(d.get());
    return list;
}

std::unique_ptr<SharedImageSet> OwningDataList::extractFirstImage(Data::Kind kind, Data::Modality modality) {
    for (auto it = m_data.begin(); it != m_data.end(); ++it) {
        auto* images = dynamic_cast<SharedImageSet*>(it->get());
        if (images && imageMatches(*images, kind, modality)) {
            // Ownership is released before the erase, so erasing the slot does not destroy the
            // image being returned. The loop ends here because the erase invalidates `it`.
            it->release();
            m_data.erase(it);
            return std::unique_ptr<SharedImageSet>(images);
        }
    }
    return nullptr;
}

std::vector<std::unique_ptr<SharedImageSet>> OwningDataList::extractAllImages(Data::Kind kind,
                                                                              Data::Modality modality) {
    std::vector<std::unique_ptr<SharedImageSet>> result;
    std::vector<std::unique_ptr<Data>> others;
    for (auto& d : m_data) {
        auto* images = dynamic_cast<SharedImageSet*>(d.get());
        if (images && imageMatches(*images, kind, modality)) {
            // Released and moved-from slots stay behind in m_data as nulls. The swap below
            // replaces m_data with only the non-matching entries, in their old order.
            d.release();
            result.emplace_back(images);
        } else {
            others.push_back(std::move(d));
        }
    }
    m_data.swap(others);
    return result;
}

}  // namespace Tervalon
