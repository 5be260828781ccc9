/*
 * Saves image sets and stereo image sets to a tvl file, loads them back, and runs saving as an
 * algorithm. A file is a signature, a version, an entry count and then the entries. Each entry is
 * a tag followed by blocks that Writer writes and Reader reads back in the same order: a data
 * block (name, world matrix, components as id and properties text), then modality, selection and
 * images with their pixels and matrices. Numbers are stored raw in host order. Reader counts down
 * the bytes left in the file and checks every header, matrix, spacing and component against what
 * the writer could have written, throwing IOError at the first mismatch.
 */
#include "platform/io/TvlFormat.h"

#include "platform/bindings/Errors.h"
#include "platform/core/Log.h"
#include "platform/core/Properties.h"
#include "platform/core/PropertiesIO.h"
#include "platform/io/DataIO.h"
#include "platform/data/LibraryFailure.h"
#include "platform/data/MemImage.h"
#include "platform/data/SharedImageSet.h"
#include "platform/data/WorldMatrix.h"
#include "platform/vision/calibration/CameraCalibrationDataComponent.h"
#include "platform/vision/stereo/StereoCalibrationDataComponent.h"
#include "platform/vision/stereo/StereoSharedImageSet.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <vector>

// Writer and Reader copy numbers to and from memory as they lie, so the file's byte order is the
// host's; building only for little-endian hosts keeps every file little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the tvl writer stores numbers in host order");

namespace Tervalon {

namespace Tvl {

namespace {

using PyBridgeTools::IOError;

constexpr char kSignature[8] = {'\x89', 'T', 'V', 'L', '\r', '\n', '\x1a', '\n'};

// The first number of each entry, choosing how readEntry reads the rest; these values are stored
// in files.
enum EntryTag : uint32_t { ImageSetTag = 1, StereoImageSetTag = 2 };

// Component kinds a file can bring back, by their id(): how to make one, and which of the
// parameters its writer always writes a stored tree lacks.
struct ComponentKind {
    // Makes a component with default parameters, to be configured from the stored tree.
    std::function<std::unique_ptr<DataComponentBase>()> make;
    // Names of the parameters the writer writes that a stored tree lacks; Reader fails at the
    // first of them.
    std::function<std::vector<std::string>(const Properties&)> missingParameters;
};

template <class C>
ComponentKind componentKind() {
    // Each kind provides its default constructor and its own static missingParameters.
    return {[] { return std::make_unique<C>(); }, &C::missingParameters};
}

// Looked up by the id each component writes; on load, a component with any other id is skipped
// with a warning.
const std::map<std::string, ComponentKind>& componentFactories() {
    static const std::map<std::string, ComponentKind> factories = {
        {"CameraCalibrationDataComponent", componentKind<CameraCalibrationDataComponent>()},
        {"StereoCalibrationDataComponent", componentKind<StereoCalibrationDataComponent>()},
    };
    return factories;
}

class Writer {
public:
    explicit Writer(DataIO::FileWriter& out) : m_out(out) {}

    template <class T>
    void value(const T& v) {
        // Writes the object's bytes as they lie in memory, so only plain numbers go through here.
        m_out.write(&v, sizeof(T));
    }
    void bytes(const void* data, size_t size) { m_out.write(data, size); }
    // A string is its length as a 64-bit count, then its bytes, with no terminator.
    void text(const std::string& s) {
        value<uint64_t>(s.size());
        bytes(s.data(), s.size());
    }
    // Sixteen doubles row by row, the order in which Reader::matrix reads them.
    void matrix(const Eigen::Matrix4d& m) {
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) value<double>(m(r, c));
    }

    // Writes the name, the world matrix, the component count, then each component's id and its
    // properties saved as text. The same block heads an image set and a stereo set's own header.
    void dataBlock(const Data& data) {
        text(data.name());
        matrix(data.matrixToWorld());
        const DataComponentList& components = data.components();
        value<uint32_t>(uint32_t(components.size()));
        for (const auto& component : components.components()) {
            Properties properties;
            component->configuration(&properties);
            text(component->id());
            text(PropertiesIO::saveToString(properties));
        }
    }

    // One flag byte tells whether pixels follow; without them only the world matrix is written.
    // The header fields come in the order Reader::image reads them.
    void image(const SharedImage& image) {
        const MemImage* mem = image.mem();
        value<uint8_t>(mem ? 1 : 0);
        if (mem) {
            value<int32_t>(mem->pixelType());
            value<int32_t>(mem->width());
            value<int32_t>(mem->height());
            value<int32_t>(mem->slices());
            value<int32_t>(mem->channels());
            for (int k = 0; k < 3; ++k) value<double>(mem->spacing()[k]);
            value<uint8_t>(mem->isMetric() ? 1 : 0);
            // A Mat with gaps between rows is cloned so that its pixels go out as one run of
            // total() * elemSize() bytes; for example, 640 x 480 pixels of 3 8-bit channels write
            // 921600 bytes.
            const cv::Mat pixels = mem->mat().isContinuous() ? mem->mat() : mem->mat().clone();
            const size_t size = pixels.total() * pixels.elemSize();
            value<uint64_t>(size);
            bytes(pixels.data, size);
        }
        matrix(image.matrixToWorld());
    }

    void imageSet(const SharedImageSet& images) {
        dataBlock(images);
        value<uint32_t>(uint32_t(images.modality()));
        value<int32_t>(images.selected());
        value<uint32_t>(uint32_t(images.size()));
        for (const auto& image : images.images()) this->image(*image);
    }

private:
    DataIO::FileWriter& m_out;
};

class Reader {
public:
    // size is the whole file's length. Every read is charged against m_remaining, so no count or
    // size read from the file can ask for more bytes than are left.
    Reader(std::ifstream& in, uint64_t size, std::string path) : m_in(in), m_remaining(size), m_path(std::move(path)) {}

    [[noreturn]] void fail(const std::string& reason) const {
        throw IOError(fmt::format("Could not read tvl file {}: {}", m_path, reason));
    }

    // Fails before reading when the request exceeds what is left, and again if the stream runs
    // short.
    void bytes(void* data, uint64_t size) {
        if (size > m_remaining) fail("the file is truncated");
        m_in.read(static_cast<char*>(data), std::streamsize(size));
        if (!m_in) fail("the file is truncated");
        m_remaining -= size;
    }
    template <class T>
    T value() {
        T v;
        bytes(&v, sizeof(T));
        return v;
    }
    // Testing the length against what remains, before the string is built, keeps a damaged length
    // from allocating more than the file holds.
    std::string text() {
        const auto size = value<uint64_t>();
        if (size > m_remaining) fail("the file is truncated");
        std::string s(size_t(size), '\0');
        bytes(s.data(), size);
        return s;
    }
    // A world matrix as the API would accept it: the data of a file must not hold what no
    // caller could have set (a NaN or singular matrix reads back as an inverse of NaN).
    Eigen::Matrix4d matrix(const std::string& owner) {
        Eigen::Matrix4d m;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) m(r, c) = value<double>();
        const std::string problem = worldMatrixProblem(m, "the world matrix of " + owner);
        if (!problem.empty()) fail(problem);
        return m;
    }

    // Names an entry in messages: its name in quotes, or the given phrase when the name is empty.
    static std::string label(const std::string& name, const char* unnamed) {
        return name.empty() ? std::string(unnamed) : "\"" + name + "\"";
    }

    // Reads what Writer::dataBlock wrote. A component of unknown id is skipped. A known one is
    // added only if its stored tree holds exactly the parameters its writer writes and every value
    // among them is read; otherwise the whole load fails.
    void dataBlock(Data& data) {
        data.setName(text());
        data.setMatrixToWorld(matrix(label(data.name(), "an unnamed entry")));
        const auto count = value<uint32_t>();
        for (uint32_t i = 0; i < count; ++i) {
            const std::string id = text();
            const std::string xml = text();
            const auto factory = componentFactories().find(id);
            if (factory == componentFactories().end()) {
                Log::inputWarning("Tvl", fmt::format("{}: skipped a data component of unknown kind '{}'", m_path, id));
                continue;
            }
            const std::unique_ptr<Properties> properties = PropertiesIO::loadFromString(xml);
            if (!properties) fail(fmt::format("the {} is damaged", id));
            std::unique_ptr<DataComponentBase> component = factory->second.make();
            // A damaged name would leave its value at the default: a camera 0 x 0 pixels in size.
            // The writer writes every parameter (older files lack the lens model) and no other,
            // so a name it does not write is damaged too: a fisheye camera whose lens model is
            // misnamed would pass for an older file's standard camera.
            if (const auto missing = factory->second.missingParameters(*properties); !missing.empty())
                fail(fmt::format("the {} is damaged: its {} is missing", id, missing.front()));
            // The parameters a default component writes are the only names a stored tree may hold;
            // any other name counts as damage.
            Properties written;
            component->configuration(&written);
            for (const Properties::Param& param : properties->params())
                if (!written.hasParam(param.key))
                    fail(fmt::format("the {} is damaged: it has an unknown parameter \"{}\"", id,
                                     param.key.substr(0, 80)));
            // A value that cannot be read would keep its default: a camera whose focal length
            // was damaged came back with the identity matrix, and one whose lens model is out of
            // range as a pinhole camera.
            const PropertiesReadWatch watch;
            // configure runs under the watch, which collects each value it could not parse or
            // refused; the first of these is reported.
            component->configure(properties.get());
            if (const auto unread = watch.unread(); !unread.empty())
                fail(fmt::format("the {} is damaged: its {} \"{}\" {}", id, unread.front().key,
                                 unread.front().text.substr(0, 80),
                                 unread.front().refused ? "is out of range" : "cannot be read"));
            data.components().addComponent(std::move(component));
        }
    }

    // Reads what Writer::image wrote, with `owner` naming the image in messages. The header is
    // validated before the stored pixel size is trusted.
    std::shared_ptr<SharedImage> image(const std::string& owner) {
        auto image = std::make_shared<SharedImage>();
        const auto hasPixels = value<uint8_t>();
        // The flag byte is 0 or 1; anything else is damage.
        if (hasPixels > 1) fail("an image header is damaged");
        if (hasPixels) {
            ImageDescriptor descriptor;
            descriptor.pixelType = value<int32_t>();
            descriptor.width = value<int32_t>();
            descriptor.height = value<int32_t>();
            descriptor.slices = value<int32_t>();
            descriptor.channels = value<int32_t>();
            for (int k = 0; k < 3; ++k) descriptor.spacing[k] = value<double>();
            const auto metric = value<uint8_t>();
            if (metric > 1) fail("an image header is damaged");
            descriptor.isMetric = metric == 1;
            const std::string error = descriptor.validationError();
            if (!error.empty()) fail("an image header is damaged (" + error + ")");
            // Read as it is, a spacing no setter takes came back and broke every length derived
            // from the pixels.
            if (const std::string problem = spacingProblem(descriptor.spacing, "the spacing of " + owner);
                !problem.empty())
                fail(problem);
            const auto size = value<uint64_t>();
            // Checked before anything is allocated: a damaged size must not exhaust memory.
            if (size != descriptor.byteSize()) fail("an image's pixel count does not match its size");
            // A size that matches the descriptor can still exceed the file: a header claiming
            // 100000 x 100000 pixels in a small file fails here, before allocation.
            if (size > m_remaining) fail("the file is truncated");
            std::unique_ptr<MemImage> pixels;
            // An allocation failure from OpenCV or from new becomes the out-of-memory error with
            // the bytes asked for; any other OpenCV error passes on.
            try {
                pixels = MemImage::create(descriptor);
            } catch (const cv::Exception& e) {  // OpenCV's allocator failed
                if (e.code != cv::Error::StsNoMem) throw;
                throwOutOfMemory("Could not read tvl file " + m_path, double(size), "the pixels of " + owner);
            } catch (const std::bad_alloc&) {
                throwOutOfMemory("Could not read tvl file " + m_path, double(size), "the pixels of " + owner);
            }
            // The pixels are read straight into the new image's buffer, byteSize() bytes from its
            // start.
            bytes(pixels->mat().data, size);
            image->setMem(std::move(pixels));
        }
        // The world matrix follows the pixels, or the flag when there are none, and is checked
        // like any other.
        image->setMatrixToWorld(matrix(owner));
        return image;
    }

    // Reads what Writer::imageSet wrote: data block, modality, selected index, image count,
    // images.
    std::unique_ptr<SharedImageSet> imageSet() {
        auto images = std::make_unique<SharedImageSet>();
        dataBlock(*images);
        const auto modality = value<uint32_t>();
        // Modalities run from 0 up to Data::STEREO; a larger value is damage.
        if (modality > Data::STEREO) fail("an image set header is damaged");
        images->setModality(Data::Modality(modality));
        const auto selected = value<int32_t>();
        const auto count = value<uint32_t>();
        // Every image takes at least its flag and placement; more images cannot fit.
        if (count > m_remaining / (1 + 16 * sizeof(double))) fail("the file is truncated");
        const std::string set = label(images->name(), "an unnamed image set");
        // The writer stores -1 for an empty set; any other value outside the set would be
        // dropped without a word.
        if (count == 0 ? selected != -1 : (selected < 0 || uint32_t(selected) >= count))
            fail(fmt::format("{} selects image {} of {}", set, selected, count));
        // Each image is named in messages by its index in the set, such as image 2 of "scan".
        for (uint32_t i = 0; i < count; ++i) images->add(image(fmt::format("image {} of {}", i, set)));
        // Set once the images are added, so the index already checked has an image to point to.
        images->setSelected(selected);
        return images;
    }

    uint64_t remaining() const { return m_remaining; }

private:
    std::ifstream& m_in;
    uint64_t m_remaining;
    std::string m_path;
};

// Only these two kinds have an entry layout; save refuses any other kind before writing anything.
bool isStorable(const Data& data) {
    return dynamic_cast<const StereoSharedImageSet*>(&data) || dynamic_cast<const SharedImageSet*>(&data);
}

void writeEntry(Writer& writer, const Data& data) {
    // Stereo is tested first, so a stereo set always gets its own tag. Its entry is a data block
    // for its name, matrix and components, followed by the left and right sets.
    if (const auto* stereo = dynamic_cast<const StereoSharedImageSet*>(&data)) {
        writer.value<uint32_t>(StereoImageSetTag);
        writer.dataBlock(*stereo);
        writer.imageSet(*stereo->leftImageSet());
        writer.imageSet(*stereo->rightImageSet());
    } else if (const auto* images = dynamic_cast<const SharedImageSet*>(&data)) {
        writer.value<uint32_t>(ImageSetTag);
        writer.imageSet(*images);
    }
}

// A stereo entry's header is read into a throwaway StereoSharedImageSet. Its name, matrix and
// components are then copied onto the set built from the two halves.
std::unique_ptr<Data> readEntry(Reader& reader) {
    const auto tag = reader.value<uint32_t>();
    if (tag == ImageSetTag) return reader.imageSet();
    if (tag == StereoImageSetTag) {
        auto header = std::make_unique<StereoSharedImageSet>();
        reader.dataBlock(*header);
        std::shared_ptr<SharedImageSet> left = reader.imageSet();
        std::shared_ptr<SharedImageSet> right = reader.imageSet();
        // The halves are paired image by image, so their lengths must agree.
        if (left->size() != right->size()) reader.fail("a stereo image set has halves of different lengths");
        auto stereo = std::make_unique<StereoSharedImageSet>(std::move(left), std::move(right));
        stereo->setName(header->name());
        stereo->setMatrixToWorld(header->matrixToWorld());
        stereo->components() = header->components();
        return stereo;
    }
    // fail never returns, so no value follows it.
    reader.fail(fmt::format("unknown entry type {}", tag));
}

}  // namespace

// A path holding a NUL byte, or naming anything but a regular file, gives false without being
// opened. A file shorter than the signature fails the read and also gives false.
bool hasSignature(const std::string& path) {
    std::error_code ec;
    // Opening a FIFO would wait for a writer.
    if (path.find('\0') != std::string::npos || !std::filesystem::is_regular_file(path, ec)) return false;
    std::ifstream in(path, std::ios::binary);
    char head[sizeof(kSignature)] = {};
    return in.read(head, sizeof(head)) && std::memcmp(head, kSignature, sizeof(kSignature)) == 0;
}

// A path that exists but is not a regular file is refused. A missing one falls through to the
// open, which fails.
OwningDataList load(const std::string& path) {
    DataIO::refuseEmbeddedNul(path);
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        throw IOError(fmt::format("Could not read {}: it is not a regular file", path));
    // Opened at the end so tellg gives the size, then rewound.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw IOError(fmt::format("Could not open {}", path));
    const std::streamoff size = in.tellg();
    in.seekg(0);
    if (size < 0) throw IOError(fmt::format("Could not read {}", path));
    Reader reader(in, uint64_t(size), path);
    char head[sizeof(kSignature)] = {};
    if (uint64_t(size) < sizeof(kSignature)) reader.fail("it is not a tvl file");
    reader.bytes(head, sizeof(head));
    if (std::memcmp(head, kSignature, sizeof(kSignature)) != 0) reader.fail("it is not a tvl file");
    // Version 0 and versions above kVersion are refused; every version from 1 to kVersion is read
    // with the same layout.
    const auto version = reader.value<uint32_t>();
    if (version == 0 || version > kVersion)
        reader.fail(fmt::format("format version {} is not supported (this build reads up to {})", version, kVersion));
    const auto count = reader.value<uint32_t>();
    OwningDataList result;
    for (uint32_t i = 0; i < count; ++i) result.add(readEntry(reader));
    // Trailing bytes mean a count or a length was damaged, so the file is refused instead of
    // partly read.
    if (reader.remaining() != 0) reader.fail("unexpected bytes after the last entry");
    return result;
}

// Every entry is checked before writeFileAtomically is called, so an absent or unstorable entry
// stops the save before anything is written.
void save(const std::vector<const Data*>& data, const std::string& path) {
    DataIO::refuseEmbeddedNul(path);
    for (size_t i = 0; i < data.size(); ++i) {
        if (!data[i]) throw IOError(fmt::format("Cannot save an absent data object (entry {}) to {}", i, path));
        if (!isStorable(*data[i]))
            throw IOError(fmt::format("Cannot save data of kind {} as .tvl file: {}", kindName(data[i]->kind()), path));
    }
    // Writes the layout load reads: signature, version, entry count, then the entries in the given
    // order.
    DataIO::writeFileAtomically(path, [&](const std::string& scratch) {
        DataIO::FileWriter out(scratch);
        Writer writer(out);
        writer.bytes(kSignature, sizeof(kSignature));
        writer.value<uint32_t>(kVersion);
        writer.value<uint32_t>(uint32_t(data.size()));
        for (const Data* entry : data) writeEntry(writer, *entry);
        out.close();
        return true;
    });
}

}  // namespace Tvl

TervalonFileIoAlgorithm::TervalonFileIoAlgorithm(DataList data) : Algorithm(data.size()), m_data(std::move(data)) {}

TervalonFileIoAlgorithm::~TervalonFileIoAlgorithm() = default;

// Needs a location and at least one data object. An IOError from saving becomes an Error result
// with its message instead of escaping.
int TervalonFileIoAlgorithm::run() {
    if (m_location.empty()) {
        return fail(Unconfigured, "no file location was given");
    }
    if (m_data.empty()) {
        return fail(IncompleteInput, fmt::format("nothing to write to {}", m_location));
    }
    try {
        Tvl::save(std::vector<const Data*>(m_data.begin(), m_data.end()), m_location);
    } catch (const PyBridgeTools::IOError& error) {
        return fail(Error, error.what());
    }
    return Success;
}

}  // namespace Tervalon
