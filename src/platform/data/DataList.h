#pragma once

#include "platform/data/Data.h"
#include "platform/data/SharedImageSet.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <vector>

namespace Tervalon {

class PointCloud;
class Mesh;
class TrackingSequence;

/// An ordered list of borrowed data objects: the inputs of an algorithm. Nothing is
/// copied or owned; entries may be null (an absent input).
class DataList {
public:
    DataList() = default;
    DataList(std::initializer_list<Data*> data) : m_data(data) {}
    explicit DataList(std::vector<Data*> data) : m_data(std::move(data)) {}

    void add(Data* data) { m_data.push_back(data); }
    int size() const { return static_cast<int>(m_data.size()); }
    bool empty() const { return m_data.empty(); }
    /// The entry at `index`, null when out of range.
    Data* get(int index) const {
        return index >= 0 && index < size() ? m_data[size_t(index)] : nullptr;
    }
    void clear() { m_data.clear(); }
    const std::vector<Data*>& data() const { return m_data; }

    std::vector<Data*>::const_iterator begin() const { return m_data.begin(); }
    std::vector<Data*>::const_iterator end() const { return m_data.end(); }

    /// Every entry of type T (or derived), in list order, whose kind is `kind` (any for UNKNOWN).
    template <class T>
    std::vector<T*> getAll(Data::Kind kind = Data::UNKNOWN) const {
        std::vector<T*> result;
        for (Data* d : m_data)
            if (d && (kind == Data::UNKNOWN || d->kind() == kind))
                if (T* t = dynamic_cast<T*>(d)) result.push_back(t);
        return result;
    }
    /// Image sets of the given kind (any for UNKNOWN) and modality (any for NA).
    std::vector<SharedImageSet*> getImages(Data::Kind kind = Data::UNKNOWN,
                                           Data::Modality modality = Data::NA) const;
    std::vector<PointCloud*> getPointClouds() const;
    std::vector<Mesh*> getMeshes() const;
    std::vector<TrackingSequence*> getTrackingSequences() const;

private:
    std::vector<Data*> m_data;
};

/// An ordered list of owned data objects: the outputs of an algorithm. Taking an entry
/// out transfers its ownership; destroying the list destroys what is still in it.
class OwningDataList {
public:
    OwningDataList() = default;
    OwningDataList(OwningDataList&&) noexcept = default;
    OwningDataList& operator=(OwningDataList&&) noexcept = default;
    OwningDataList(const OwningDataList&) = delete;
    OwningDataList& operator=(const OwningDataList&) = delete;
    ~OwningDataList();

    /// Appends `data`; a null pointer is ignored, so the list never holds absent entries.
    void add(std::unique_ptr<Data> data);
    int size() const { return static_cast<int>(m_data.size()); }
    bool empty() const { return m_data.empty(); }
    /// The entry at `index` (still owned by the list), null when out of range.
    Data* get(int index) const {
        return index >= 0 && index < size() ? m_data[size_t(index)].get() : nullptr;
    }
    /// Takes the entry at `index` out of the list (empty when out of range).
    std::unique_ptr<Data> take(int index);
    void clear() { m_data.clear(); }
    /// A borrowed view of the entries.
    DataList borrow() const;
    const std::vector<std::unique_ptr<Data>>& entries() const { return m_data; }

    /// Takes out the first entry that is a T (or derived from T) and, unless `kind` is
    /// UNKNOWN, of that kind. Later entries move up, keeping their order. Empty when nothing
    /// matches; the list is then unchanged.
    template <class T>
    std::unique_ptr<T> extractFirst(Data::Kind kind = Data::UNKNOWN) {
        for (auto it = m_data.begin(); it != m_data.end(); ++it) {
            if (!matches(it->get(), kind)) continue;
            if (T* match = dynamic_cast<T*>(it->get())) {
                it->release();
                m_data.erase(it);
                return std::unique_ptr<T>(match);
            }
        }
        return nullptr;
    }

    /// Takes out every entry matching as in extractFirst, in list order; the others stay,
    /// in the order they had.
    template <class T>
    std::vector<std::unique_ptr<T>> extractAll(Data::Kind kind = Data::UNKNOWN) {
        auto isMatch = [kind](const std::unique_ptr<Data>& d) {
            return matches(d.get(), kind) && dynamic_cast<T*>(d.get()) != nullptr;
        };
        auto firstOther = std::stable_partition(m_data.begin(), m_data.end(), isMatch);
        std::vector<std::unique_ptr<T>> result;
        result.reserve(size_t(firstOther - m_data.begin()));
        for (auto it = m_data.begin(); it != firstOther; ++it)
            result.emplace_back(static_cast<T*>(dynamic_cast<T*>(it->release())));
        m_data.erase(m_data.begin(), firstOther);
        return result;
    }

    /// Image sets of the given kind (any for UNKNOWN) and modality (any for NA).
    std::unique_ptr<SharedImageSet> extractFirstImage(Data::Kind kind = Data::UNKNOWN,
                                                      Data::Modality modality = Data::NA);
    std::vector<std::unique_ptr<SharedImageSet>> extractAllImages(Data::Kind kind = Data::UNKNOWN,
                                                                  Data::Modality modality = Data::NA);

private:
    static bool matches(const Data* data, Data::Kind kind) {
        return data && (kind == Data::UNKNOWN || data->kind() == kind);
    }

    std::vector<std::unique_ptr<Data>> m_data;
};

}  // namespace Tervalon
