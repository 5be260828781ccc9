#include "platform/io/TiffDirectories.h"

#include "platform/io/FileBytes.h"
#include "platform/io/ImageLimits.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace Tervalon::TiffDirectories {

namespace {

using ImageLimits::kCutOrDamaged;

class TiffReader {
public:
    TiffReader(FileBytes& file, bool little) : m_file(file), m_little(little) {}

    bool unsignedAt(uint64_t offset, int bytes, uint64_t& value) {
        unsigned char raw[8];
        if (!m_file.read(offset, raw, uint64_t(bytes))) return false;
        value = unsignedIn(raw, bytes);
        return true;
    }

    uint64_t unsignedIn(const unsigned char* raw, int bytes) const {
        uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) {
            const int shift = 8 * (m_little ? i : bytes - 1 - i);
            value |= uint64_t(raw[i]) << shift;
        }
        return value;
    }

private:
    FileBytes& m_file;
    bool m_little;
};

/// Where one array-valued entry of a directory keeps its values.
struct Entry {
    uint16_t type = 0;
    uint64_t count = 0;
    uint64_t field = 0;  // offset of the entry's value field
    bool present = false;
};

int typeSize(uint16_t type) {
    switch (type) {
        case 3: return 2;   // SHORT
        case 4: return 4;   // LONG
        case 13: return 4;  // IFD
        case 16: return 8;  // LONG8
        default: return 0;
    }
}

/// Where the values of an entry of `size` bytes each start, or false when they lie outside
/// the file.
bool entryStart(TiffReader& reader, FileBytes& file, const Entry& entry, bool big, int size, uint64_t& start) {
    const uint64_t inlineBytes = big ? 8 : 4;
    start = entry.field;
    if (entry.count > file.size() / uint64_t(size) + 1) return false;
    if (entry.count * uint64_t(size) > inlineBytes && !reader.unsignedAt(entry.field, big ? 8 : 4, start)) return false;
    return file.within(start, entry.count * uint64_t(size));
}

/// The values of an entry, or false when they lie outside the file (or have a type that
/// holds no offsets or sizes, in which case `values` stays empty). `raw` is room to read
/// them in, kept from one entry to the next.
bool entryValues(TiffReader& reader, FileBytes& file, const Entry& entry, bool big, std::vector<uint64_t>& values,
                 std::vector<unsigned char>& raw) {
    values.clear();
    const int size = typeSize(entry.type);
    if (size == 0) return true;
    uint64_t start = 0;
    if (!entryStart(reader, file, entry, big, size, start)) return false;
    // One read for the whole array: a file of one-row strips has thousands of them.
    raw.resize(size_t(entry.count) * size_t(size));
    if (!file.read(start, raw.data(), raw.size())) return false;
    values.resize(size_t(entry.count));
    for (size_t i = 0; i < values.size(); ++i) values[i] = reader.unsignedIn(raw.data() + i * size_t(size), size);
    return true;
}

/// The first value of an entry, or `fallback` when the entry is absent, or its values are
/// unreadable or lie outside the file.
uint64_t firstValue(TiffReader& reader, FileBytes& file, const Entry& entry, bool big, uint64_t fallback) {
    const int size = typeSize(entry.type);
    uint64_t start = 0, value = 0;
    if (!entry.present || entry.count == 0 || size == 0 || !entryStart(reader, file, entry, big, size, start) ||
        !reader.unsignedAt(start, size, value))
        return fallback;
    return value;
}

/// What the pixels of a page stored uncompressed in a single strip take, 0 when that cannot
/// be told. libtiff distrusts the declared size of such a strip when it reaches past the end
/// of the file (or falls short of the pixels) and reads the pixels' size instead, so a writer
/// that declared too much still leaves a whole image. It does so for nothing else: any other
/// strip or tile declared past the end fails in libtiff, and OpenCV then returns the pages
/// before it as the whole file.
struct SingleStrip {
    uint64_t compression = 1, width = 0, height = 0, bitsPerSample = 1, samples = 1;

    uint64_t pixelBytes() const {
        if (compression != 1 || width == 0 || height == 0 || bitsPerSample == 0 || samples == 0) return 0;
        const uint64_t limit = uint64_t(1) << 32;
        if (width >= limit || height >= limit || bitsPerSample > 64 || samples >= 1 << 16) return 0;
        const uint64_t rowBytes = (width * bitsPerSample * samples + 7) / 8;
        return rowBytes > UINT64_MAX / height ? 0 : rowBytes * height;
    }
};

}  // namespace

bool hasSignature(FileBytes& file) {
    unsigned char header[4];
    if (!file.read(0, header, 4)) return false;
    const bool little = header[0] == 'I' && header[1] == 'I' && (header[2] == 42 || header[2] == 43) && header[3] == 0;
    const bool big = header[0] == 'M' && header[1] == 'M' && header[2] == 0 && (header[3] == 42 || header[3] == 43);
    return little || big;
}

std::string cutShort(FileBytes& file, std::vector<uint64_t>& directories) {
    directories.clear();
    unsigned char header[4];
    if (!file.read(0, header, 4)) return {};
    const bool little = header[0] == 'I' && header[1] == 'I';
    if (!little && !(header[0] == 'M' && header[1] == 'M')) return {};
    TiffReader reader(file, little);
    uint64_t magic = 0, first = 0;
    if (!reader.unsignedAt(2, 2, magic) || (magic != 42 && magic != 43)) return {};
    const bool big = magic == 43;
    if (!reader.unsignedAt(big ? 8 : 4, big ? 8 : 4, first)) return {};
    const int countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12, offsetBytes = big ? 8 : 4;

    // Directories are looked up among the ones seen only once one lies before the last:
    // writers put each after the one before.
    std::set<uint64_t> seen;
    std::vector<unsigned char> table, raw;
    std::vector<uint64_t> starts, lengths;
    int page = 0;
    for (uint64_t directory = first; directory != 0;) {
        ++page;
        if (seen.empty() && !directories.empty() && directory <= directories.back())
            seen.insert(directories.begin(), directories.end());
        // A directory seen before closes a loop: libtiff stops there and OpenCV returns the pages
        // before it as the whole file.
        if (!seen.empty() && !seen.insert(directory).second) {
            const auto again = std::find(directories.begin(), directories.end(), directory);
            return fmt::format("page {} links back to page {} (the file is damaged)", page - 1,
                               again - directories.begin() + 1);
        }
        directories.push_back(directory);
        uint64_t entries = 0;
        if (!reader.unsignedAt(directory, countBytes, entries) ||
            entries > (file.size() - directory) / uint64_t(entryBytes) ||
            !file.within(directory, uint64_t(countBytes) + entries * uint64_t(entryBytes) + uint64_t(offsetBytes)))
            return fmt::format("page {} lies beyond its end ({})", page, kCutOrDamaged);
        Entry offsets[2], counts[2];  // strips, tiles
        Entry compression, width, height, bitsPerSample, samples;
        // The entries in one read: the directory lies within the file, as checked above.
        table.resize(size_t(entries) * size_t(entryBytes));
        if (!file.read(directory + uint64_t(countBytes), table.data(), table.size()))
            return fmt::format("page {} lies beyond its end ({})", page, kCutOrDamaged);
        for (uint64_t e = 0; e < entries; ++e) {
            const uint64_t at = directory + uint64_t(countBytes) + e * uint64_t(entryBytes);
            const unsigned char* raw = table.data() + size_t(e) * size_t(entryBytes);
            const uint64_t tag = reader.unsignedIn(raw, 2), type = reader.unsignedIn(raw + 2, 2),
                           count = reader.unsignedIn(raw + 4, big ? 8 : 4);
            Entry entry{uint16_t(type), count, at + (big ? 12 : 8), true};
            if (tag == 273) offsets[0] = entry;
            if (tag == 279) counts[0] = entry;
            if (tag == 324) offsets[1] = entry;
            if (tag == 325) counts[1] = entry;
            if (tag == 259) compression = entry;
            if (tag == 256) width = entry;
            if (tag == 257) height = entry;
            if (tag == 258) bitsPerSample = entry;
            if (tag == 277) samples = entry;
        }
        const SingleStrip single{firstValue(reader, file, compression, big, 1),
                                 firstValue(reader, file, width, big, 0),
                                 firstValue(reader, file, height, big, 0),
                                 firstValue(reader, file, bitsPerSample, big, 1),
                                 firstValue(reader, file, samples, big, 1)};
        for (int kind = 0; kind < 2; ++kind) {
            if (!offsets[kind].present || !counts[kind].present) continue;
            const char* what = kind == 0 ? "strip" : "tile";
            if (!entryValues(reader, file, offsets[kind], big, starts, raw) ||
                !entryValues(reader, file, counts[kind], big, lengths, raw))
                return fmt::format("the {} table of page {} lies beyond its end ({})", what, page, kCutOrDamaged);
            for (size_t i = 0; i < std::min(starts.size(), lengths.size()); ++i) {
                const uint64_t needed = kind == 0 && starts.size() == 1 && starts[0] != 0 ? single.pixelBytes() : 0;
                if (!file.within(starts[i], needed > 0 ? needed : lengths[i]))
                    return fmt::format("a {} of page {} lies beyond its end ({})", what, page, kCutOrDamaged);
            }
        }
        if (!reader.unsignedAt(directory + uint64_t(countBytes) + entries * uint64_t(entryBytes), offsetBytes, directory))
            return fmt::format("page {} lies beyond its end ({})", page, kCutOrDamaged);
    }
    return {};
}

}  // namespace Tervalon::TiffDirectories
