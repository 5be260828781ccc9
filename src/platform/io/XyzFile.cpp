#include "platform/io/XyzFile.h"

#include "platform/io/DataIO.h"
#include "platform/io/GeometryReading.h"
#include "platform/io/TextRows.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <vector>

namespace Tervalon::XyzFile {

namespace {

using namespace TextRows;
using GeometryReading::invalid;

// Open3D reads a line that begins with three numbers as a point and skips every other line:
// a line cut short or damaged was lost without a word. A line that begins with a number must
// begin with three; lines of text (a header of column names, before the first point also one
// that begins with a digit) and a line of one integer before the first point (the point count
// some tools write) are still skipped. A PTS file of several scans opens each with its count:
// such a line after the first point must announce exactly the points that follow it, so that
// a point cut to its first number is still refused.
// The points read, as Open3D reads them (its first three numbers), go to `points` when given.
int64_t xyzPoints(const std::string& path, std::vector<Eigen::Vector3d>* points = nullptr) {
    BufferedFile file(path);
    std::ifstream& in = file.stream();
    std::string line;
    int64_t count = 0, lineNumber = 0;
    int64_t scanLine = 0, scanAnnounced = 0, scanPoints = 0;
    size_t columns = 0, columnsLine = 0;  // of the first point
    const auto checkScan = [&] {
        if (scanLine > 0 && scanPoints != scanAnnounced)
            invalid("XYZ", path,
                    fmt::format("line {} holds 1 number; a point has three, and as the count of the scan after it "
                                "it announces {} points where {} follow",
                                scanLine, scanAnnounced, scanPoints));
    };
    std::vector<std::string_view> w;
    while (nextLine(in, line)) {
        ++lineNumber;
        words(line, w);
        double value = 0;
        int64_t announced = 0;
        if (w.empty() || !(parseNumber(w[0], value) || std::isdigit(static_cast<unsigned char>(w[0][0])) ||
                           std::string_view("+-.").find(w[0][0]) != std::string_view::npos))
            continue;
        // Before the first point, a header line may begin with a digit or a sign and still be
        // text ("3D scan of ...", "-----"); numbers joined by commas are no text.
        bool letter = false, digit = false;
        for (const char c : w[0]) {
            letter = letter || std::isalpha(static_cast<unsigned char>(c));
            digit = digit || std::isdigit(static_cast<unsigned char>(c));
        }
        if (count == 0 && !parseNumber(w[0], value) && (letter || !digit)) continue;
        if (w.size() == 1 && parseInteger(w[0], announced)) {
            if (count == 0) continue;
            checkScan();
            scanLine = lineNumber, scanAnnounced = announced, scanPoints = 0;
            continue;
        }
        Eigen::Vector3d point;
        for (size_t k = 0; k < 3; ++k) {
            if (k >= w.size())
                invalid("XYZ", path, fmt::format("line {} holds {} number{}; a point has three", lineNumber, k,
                                                 k == 1 ? "" : "s"));
            if (!parseNumber(w[k], value))
                invalid("XYZ", path, fmt::format("line {} holds \"{}\", not a number", lineNumber, shown(w[k])));
            point[Eigen::Index(k)] = value;
        }
        // Only the first three numbers are read, but the columns after them (a normal, a colour,
        // an intensity) are alike in every point: a point with a number more or less than the
        // others has one of its own moved, its z perhaps.
        if (count == 0) columns = w.size(), columnsLine = size_t(lineNumber);
        if (w.size() != columns)
            invalid("XYZ", path,
                    fmt::format("line {} holds {} values; the point on line {} holds {}", lineNumber, w.size(),
                                columnsLine, columns));
        if (points) points->push_back(point);
        ++count;
        ++scanPoints;
    }
    checkScan();
    return count;
}

// Open3D's writer reported a failed close by throwing from a destructor. Throws std::runtime_error
// with the system's reason when a write or the close fails.
void writePoints(const std::string& path, const std::vector<Eigen::Vector3d>& points) {
    DataIO::FileWriter file(path);
    fmt::memory_buffer text;
    char word[64];
    for (const Eigen::Vector3d& point : points) {
        for (Eigen::Index i = 0; i < 3; ++i) {
            if (i) text.push_back(' ');
            // Numbers that are not finite as Open3D's writer wrote them, which readers know.
            if (std::isfinite(point[i])) {
                fmt::format_to(std::back_inserter(text), "{}", point[i]);
            } else {
                const int length = std::snprintf(word, sizeof(word), "%.10f", point[i]);
                text.append(word, word + length);
            }
        }
        text.push_back('\n');
        if (text.size() >= (size_t(1) << 20)) {
            file.write(text.data(), text.size());
            text.clear();
        }
    }
    file.write(text.data(), text.size());
    file.close();
}

}  // namespace

std::unique_ptr<PointCloud> read(const std::string& path) {
    std::vector<Eigen::Vector3d> points;
    if (xyzPoints(path, &points) > 0) {
        warnIfCutShort(path);
        return GeometryReading::cloudReadByUs(path, "XYZ", std::move(points), {}, {});
    }
    // Open3D names a file without points.
    return GeometryReading::cloudReadByOpen3D(path, "XYZ");
}

void write(const std::string& path, const PointCloud& cloud) {
    DataIO::writeFileAtomically(path, [&](const std::string& file) {
        writePoints(file, cloud.points());
        return true;
    });
}

}  // namespace Tervalon::XyzFile
