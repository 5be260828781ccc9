#pragma once

#include "platform/data/Algorithm.h"
#include "platform/data/DataList.h"

#include <string>
#include <vector>

namespace Tervalon {

/// The "tvl" file: our own versioned binary container for image sets and stereo image sets
/// with everything attached to them (name, world placement, data components such as camera
/// and stereo calibrations, each image's pixels, spacing and placement). Pixels are stored
/// bit for bit, so a round trip is exact.
///
/// Layout (little-endian): the 8-byte signature "\x89TVL\r\n\x1a\n", the format version
/// (u32), the number of entries (u32), then each entry as its type tag (u32) and contents.
/// Strings are a u64 length and the bytes; components are stored as their id and their
/// configuration as a Properties XML document.
namespace Tvl {

constexpr unsigned kVersion = 1;

/// Whether the file at `path` starts with the tvl signature (false when it cannot be read).
bool hasSignature(const std::string& path);

/// Every entry of the file, in file order. A missing, truncated, damaged or foreign file,
/// or one written by a newer version, throws PyBridgeTools::IOError naming the path; it
/// never allocates more than the file could hold. Components of unknown kinds are skipped
/// with a warning.
OwningDataList load(const std::string& path);

/// Writes the given image sets and stereo image sets, in order, to `path` through a
/// temporary file that is renamed onto it, so a failure leaves an existing file as it was.
/// Throws PyBridgeTools::IOError naming the path for an absent entry, data of another kind
/// or a file that cannot be written.
void save(const std::vector<const Data*>& data, const std::string& path);

}  // namespace Tvl

/// Writes its data list to a tvl file at the location given with setLocation(). A run that
/// fails (absent or unsupported data, no location, an unwritable file) ends with a positive
/// status and its reason logged; an existing file is then left untouched. The data are
/// borrowed: they must outlive the algorithm's last run.
class TervalonFileIoAlgorithm : public Algorithm {
public:
    explicit TervalonFileIoAlgorithm(DataList data);
    ~TervalonFileIoAlgorithm() override;

    void setLocation(const std::string& location) { m_location = location; }
    const std::string& location() const { return m_location; }

protected:
    int run() override;
    std::string logCategory() const override { return "TervalonFileIoAlgorithm"; }
    std::string runName() const override { return "Writing a tvl file"; }

private:
    DataList m_data;
    std::string m_location;
};

}  // namespace Tervalon
