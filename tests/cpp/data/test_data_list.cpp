/*
 * Checks OwningDataList, which owns Data objects, and DataList, which only borrows pointers. The
 * helper types append their name to g_destroyed when destroyed, so tests see that extraction moves
 * objects out without destroying them and that a list frees only what it still holds. make turns a
 * short text entry into one such object, and makeList builds a list in entry order. names reads
 * the labels back for comparison with the expected order.
 */
#include "platform/data/DataList.h"
#include "platform/data/Mesh.h"
#include "platform/data/PointCloud.h"
#include "platform/data/SharedImageSet.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Tervalon;

namespace {

// Names of logged objects in destruction order; each test that reads it clears it first.
std::vector<std::string> g_destroyed;

// Output types that log their destruction by name; the kind can be overridden so that a
// kind filter can tell two clouds apart.
struct LoggedCloud : PointCloud {
    // kind defaults to POINTSET. A different kind lets one cloud fail a kind filter that another
    // passes while both stay PointClouds.
    LoggedCloud(const std::string& label, Kind kind = POINTSET) : m_kind(kind) { setName(label); }
    ~LoggedCloud() override { g_destroyed.push_back(name()); }
    // Filters read this override, so they see m_kind instead of PointCloud's own kind.
    Kind kind() const override { return m_kind; }
    Kind m_kind;
};
struct LoggedMesh : Mesh {
    explicit LoggedMesh(const std::string& label) { setName(label); }
    ~LoggedMesh() override { g_destroyed.push_back(name()); }
};
struct LoggedImages : SharedImageSet {
    // Modality defaults to NA, which the image tests use to mean no modality filter.
    LoggedImages(const std::string& label, Modality modality = NA) {
        setName(label);
        setModality(modality);
    }
    ~LoggedImages() override { g_destroyed.push_back(name()); }
};

// "A:cloud", "B:cloud@11" (kind 11), "I:images", "V:images/video", "M:mesh"
std::unique_ptr<Data> make(const std::string& entry) {
    // Without a ':' find gives npos, npos + 1 wraps to 0, and both label and type become the whole
    // entry.
    const std::string label = entry.substr(0, entry.find(':'));
    std::string type = entry.substr(entry.find(':') + 1);
    // rfind from 0 is a prefix test, so "cloud@11" takes this branch too.
    if (type.rfind("cloud", 0) == 0) {
        const size_t at = type.find('@');
        // The number after '@' becomes the cloud's kind, and no '@' gives POINTSET. std::stoi
        // throws if that text is not a number.
        return std::make_unique<LoggedCloud>(
            label, at == std::string::npos ? Data::POINTSET : Data::Kind(std::stoi(type.substr(at + 1))));
    }
    if (type == "images") return std::make_unique<LoggedImages>(label);
    if (type == "images/video") return std::make_unique<LoggedImages>(label, Data::VIDEO);
    if (type == "mesh") return std::make_unique<LoggedMesh>(label);
    // Any other type is an error in a test table and is reported with the entry.
    throw std::invalid_argument(entry);
}

OwningDataList makeList(const std::vector<std::string>& entries) {
    OwningDataList list;
    // Entries are added in order, so list positions match the table.
    for (const std::string& e : entries) list.add(make(e));
    return list;
}

std::vector<std::string> names(const OwningDataList& list) {
    std::vector<std::string> result;
    for (const auto& d : list.entries()) result.push_back(d->name());
    return result;
}

template <class T>
std::vector<std::string> names(const std::vector<std::unique_ptr<T>>& items) {
    std::vector<std::string> result;
    for (const auto& d : items) result.push_back(d->name());
    return result;
}

using Names = std::vector<std::string>;

}  // namespace

TEST(OwningDataList, ExtractAllTakesMatchesInOrderAndKeepsTheRest) {
    struct Case {
        const char* what;
        Names entries;
        Data::Kind kind;
        Names extracted;
        Names remaining;
    };
    // UNKNOWN matches any kind. Any other kind must equal the object's kind, and the object must
    // also have the requested type, as "kind without the type" shows.
    const Case cases[] = {
        {"any kind", {"A:cloud", "I:images", "B:cloud"}, Data::UNKNOWN, {"A", "B"}, {"I"}},
        {"a kind only B has", {"A:cloud", "I:images", "B:cloud@11"}, Data::TRACKINGDATA, {"B"}, {"A", "I"}},
        {"kind of the type", {"A:cloud", "I:images", "B:cloud@11"}, Data::POINTSET, {"A"}, {"I", "B"}},
        {"empty list", {}, Data::UNKNOWN, {}, {}},
        {"no match", {"I:images", "M:mesh"}, Data::UNKNOWN, {}, {"I", "M"}},
        {"kind without the type", {"I:images", "A:cloud"}, Data::IMAGESET, {}, {"I", "A"}},
        {"interleaved", {"I:images", "A:cloud", "M:mesh", "B:cloud", "J:images", "C:cloud"}, Data::UNKNOWN,
         {"A", "B", "C"}, {"I", "M", "J"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_destroyed.clear();
        OwningDataList list = makeList(c.entries);
        // Every match moves into the returned vector, and both the vector and the list keep their
        // relative order.
        std::vector<std::unique_ptr<PointCloud>> clouds = list.extractAll<PointCloud>(c.kind);
        EXPECT_EQ(names(clouds), c.extracted);
        EXPECT_EQ(names(list), c.remaining);
        EXPECT_TRUE(g_destroyed.empty()) << "extraction moves, it never destroys";
    }
}

TEST(OwningDataList, ExtractFirstTakesTheFirstMatchOnly) {
    using Extract = std::unique_ptr<Data> (*)(OwningDataList&, Data::Kind);
    // Lambdas without captures convert to a plain function pointer, so one table can mix Mesh and
    // PointCloud extraction. Each result converts to unique_ptr<Data>.
    const Extract firstMesh = [](OwningDataList& l, Data::Kind k) -> std::unique_ptr<Data> { return l.extractFirst<Mesh>(k); };
    const Extract firstCloud = [](OwningDataList& l, Data::Kind k) -> std::unique_ptr<Data> { return l.extractFirst<PointCloud>(k); };
    struct Case {
        const char* what;
        Names entries;
        Extract extract;
        Data::Kind kind;
        std::string extracted;  // empty: nothing
        Names remaining;
    };
    // In "kind skips the first", A is a PointCloud of another kind, so B is the first match.
    const Case cases[] = {
        {"first mesh", {"I:images", "M:mesh", "N:mesh"}, firstMesh, Data::UNKNOWN, "M", {"I", "N"}},
        {"kind skips the first", {"A:cloud@11", "I:images", "B:cloud"}, firstCloud, Data::POINTSET, "B", {"A", "I"}},
        {"no match", {"I:images", "A:cloud"}, firstMesh, Data::UNKNOWN, "", {"I", "A"}},
        {"empty list", {}, firstCloud, Data::UNKNOWN, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwningDataList list = makeList(c.entries);
        std::unique_ptr<Data> first = c.extract(list, c.kind);
        // An empty expected string stands for a null result.
        EXPECT_EQ(first ? first->name() : "", c.extracted);
        EXPECT_EQ(names(list), c.remaining);
    }
}

TEST(OwningDataList, DerivedOutputCountsAsTheBaseType) {
    OwningDataList list = makeList({"I:images", "A:cloud"});
    // LoggedCloud derives from PointCloud: asking for the base finds it.
    EXPECT_EQ(list.extractAll<Data>().size(), 2u);
    OwningDataList other = makeList({"A:cloud"});
    // With no kind argument, the LoggedCloud comes back typed as its PointCloud base.
    std::unique_ptr<PointCloud> cloud = other.extractFirst<PointCloud>();
    ASSERT_TRUE(cloud);
    EXPECT_EQ(cloud->name(), "A");
}

TEST(OwningDataList, DestroyingTheListDestroysOnlyWhatIsLeft) {
    g_destroyed.clear();
    std::unique_ptr<Mesh> kept;
    {
        OwningDataList list = makeList({"I:images", "M:mesh", "N:mesh"});
        kept = list.extractFirst<Mesh>();
    }
    EXPECT_EQ(g_destroyed, (Names{"I", "N"}));
    // M is destroyed only when its new owner lets go of it.
    kept.reset();
    EXPECT_EQ(g_destroyed, (Names{"I", "N", "M"}));
}

TEST(OwningDataList, NullEntriesAreNotStored) {
    OwningDataList list;
    // A null pointer is dropped, not stored.
    list.add(nullptr);
    EXPECT_EQ(list.size(), 0);
    // Reads past the end give null instead of throwing: index 0 of an empty list, and index 3.
    EXPECT_EQ(list.get(0), nullptr);
    EXPECT_EQ(list.take(3), nullptr);
}

TEST(OwningDataList, ExtractImagesFiltersOnKindAndModality) {
    struct Case {
        const char* what;
        Data::Kind kind;
        Data::Modality modality;
        Names extracted;
        Names remaining;
    };
    // UNKNOWN kind and NA modality each mean no filter. V still has kind IMAGESET despite its
    // VIDEO modality.
    const Case cases[] = {
        {"no filter", Data::UNKNOWN, Data::NA, {"I", "V"}, {"A"}},
        {"modality", Data::UNKNOWN, Data::VIDEO, {"V"}, {"I", "A"}},
        {"kind", Data::IMAGESET, Data::NA, {"I", "V"}, {"A"}},
        {"other kind", Data::VOLUMESET, Data::NA, {}, {"I", "A", "V"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh list per case, since each extraction removes entries.
        OwningDataList list = makeList({"I:images", "A:cloud", "V:images/video"});
        EXPECT_EQ(names(list.extractAllImages(c.kind, c.modality)), c.extracted);
        EXPECT_EQ(names(list), c.remaining);
    }
    OwningDataList list = makeList({"A:cloud", "I:images", "V:images/video"});
    auto video = list.extractFirstImage(Data::UNKNOWN, Data::VIDEO);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->name(), "V");
    EXPECT_EQ(names(list), (Names{"A", "I"}));
}

TEST(DataList, BorrowsInOrderAndSelectsByType) {
    PointCloud cloud;
    Mesh mesh;
    SharedImageSet images;
    images.setModality(Data::VIDEO);
    // The null entry is kept and counted, so size is 4. The list does not own these stack objects.
    DataList list{&cloud, nullptr, &images, &mesh};
    EXPECT_EQ(list.size(), 4);
    EXPECT_EQ(list.get(0), &cloud);
    EXPECT_EQ(list.get(1), nullptr);
    // Index 4 is past the end and gives null.
    EXPECT_EQ(list.get(4), nullptr);
    EXPECT_EQ(list.getPointClouds(), std::vector<PointCloud*>{&cloud});
    EXPECT_EQ(list.getMeshes(), std::vector<Mesh*>{&mesh});
    EXPECT_EQ(list.getImages(), std::vector<SharedImageSet*>{&images});
    // The CT filter finds nothing because the set is VIDEO, and the empty set is not of kind
    // VOLUMESET.
    EXPECT_TRUE(list.getImages(Data::UNKNOWN, Data::CT).empty());
    EXPECT_TRUE(list.getImages(Data::VOLUMESET).empty());
}
