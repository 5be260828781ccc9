#include "platform/io/TiffFile.h"

#include "platform/core/Parallel.h"
#include "platform/data/LibraryFailure.h"
#include "platform/io/DataIO.h"
#include "platform/io/FileBytes.h"
#include "platform/io/ImageLimits.h"
#include "platform/io/TiffDirectories.h"
#include "platform/io/TiffHandle.h"
#include "platform/io/TiffPages.h"
#include "platform/io/TiffPlainPages.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tervalon::TiffFile {

namespace {

using ImageLimits::Announced;
using ImagePages::ChannelOrder;
using namespace TiffPages;

/// Pages [begin, end) walked through by one handle on the file; `end` is SIZE_MAX for a walk
/// that goes on as far as libtiff reads.
struct TiffRun {
    size_t begin = 0, end = SIZE_MAX;
    std::deque<TiffWalkedPage> pages;  // never moved: a page's pixels are referred to
    bool started = true;      // libtiff read its first directory
    bool endedEarly = false;  // libtiff read no directory after `pages`
    bool nextUnreadable = false;  // the directory after `pages` is one libtiff cannot read
    std::string error;        // libtiff's complaint that ended it early
};

/// What the runs of one walk share.
struct TiffWalk {
    const std::string& path;
    const std::vector<unsigned char>* inMemory;
    const std::vector<uint64_t>& offsets;
    uint64_t fileBytes;
    bool wantPixels;
    ChannelOrder order;
    const std::vector<unsigned char>* plainBytes;  // the file, when its plain pages are read here
    bool little;
    std::atomic<bool> allOurs{true};       // no page seen so far has a layout left to OpenCV
    std::atomic<uint64_t> claimed{0};      // the data the pages decoded in the walk need
};

/// `bytes` more of the file's data claimed for a page decoded before every page is judged:
/// false when the pages claimed so far would then need more data than the file holds, so
/// that no more is allocated for them than once they are all judged.
bool claimTiffData(std::atomic<uint64_t>& claimed, uint64_t bytes, uint64_t fileBytes) {
    uint64_t before = claimed.load();
    do {
        if (bytes > fileBytes || before > fileBytes - bytes) return false;
    } while (!claimed.compare_exchange_weak(before, before + bytes));
    return true;
}

/// Walks `run`'s pages: each page's directory is read once, judged, and its pieces decoded
/// right away when one thread takes them all. Plain pages are read here while the pages
/// before them were; from the first other one on, libtiff reads them with `file`, whose
/// handle is on the run's first page when given, or with one that jumps to that page. Once
/// a page's pieces are found damaged, the pages after it are only judged.
void walkTiffRun(TiffWalk& walk, std::unique_ptr<TiffHandle> file, TiffRun& run) {
    std::vector<unsigned char> scratch;
    bool decoding = true;
    std::optional<PlainTiff> plain;
    if (walk.plainBytes) plain.emplace(*walk.plainBytes, walk.little);
    for (size_t index = run.begin;; ++index) {
        if (plain) {
            if (decoding && walk.allOurs && index < walk.offsets.size()) {
                TiffWalkedPage& page = run.pages.emplace_back();
                if (readPlainTiffPage(*plain, walk.offsets[index], page)) {
                    bool read = true;
                    if (page.blocks == 1 && claimTiffData(walk.claimed, page.neededBytes, walk.fileBytes)) {
                        read = decodePlainTiffPage(*plain, page, walk.order);
                        page.checked = page.intoImage = page.plain = read;
                    }
                    if (read) {
                        if (index + 1 == run.end || index + 1 == walk.offsets.size()) return;
                        continue;
                    }
                }
                run.pages.pop_back();
            }
            // libtiff from here on.
            plain.reset();
            if (!file || index != run.begin) {
                file = std::make_unique<TiffHandle>(walk.path, walk.inMemory, true);
                if (!file->get() || !file->jumpTo(walk.offsets[index])) {
                    run.started = false;
                    return;
                }
            }
        }
        TiffWalkedPage& page = run.pages.emplace_back();
        checkTiffPage(file->get(), walk.wantPixels, page);
        if (!page.refused.empty()) {
            run.endedEarly = true;
            return;
        }
        if (!page.ours || page.pieceSize == 0) walk.allOurs = false;
        // A complaint about the directory itself ends the walk after this page.
        const std::string complaint = file->error();
        file->forgetError();
        if (decoding && page.pieceSize > 0 && page.blocks == 1 &&
            claimTiffData(walk.claimed, page.neededBytes, walk.fileBytes)) {
            page.intoImage = page.ours && walk.allOurs;
            if (page.intoImage) {
                page.layout.image.create(page.layout.size, page.layout.type);
                page.layout.swap = walk.order == ChannelOrder::Bgr;
            }
            page.damage = decodeTiffPieces(*file, page, 0, page.pieces, page.intoImage ? &page.layout : nullptr,
                                           scratch, page.whole);
            page.checked = true;
            decoding = page.damage.empty();
        }
        if (!complaint.empty()) {
            run.error = complaint;
            run.endedEarly = true;
            return;
        }
        if (index + 1 == run.end) return;
        if (!file->readDirectory()) {
            run.error = file->error();
            run.endedEarly = true;
            run.nextUnreadable = true;
            return;
        }
    }
}

/// Compressed strips and tiles that do not decode: libtiff complains, and OpenCV then either
/// returns the page with whatever the decoder left in it or prints its own failure to stderr.
/// Every strip or tile of every page is decoded here once, its complaints kept, and OpenCV's
/// reader tells libtiff's complaints only to a process-wide handler. Each page's directory is
/// read once, by one walk through them that judges the page and decodes it: when `offsets`
/// holds the directories' offsets, runs of pages are walked by threads side by side, each
/// with a handle of its own that jumps to its first page (a handle set to page n walks the n
/// directories before it). The pieces of a large page are spread over threads. When every
/// page has a layout known here and `decoded` is given, the pieces are decoded into the
/// pages OpenCV would make, which `decoded` then receives, so that the file is not decoded
/// again (`decodedBy` then says whether our plain-page reader decoded them all, or libtiff
/// some). What is found is told as one walk through the file in its order would tell it.
std::string decodeCheckedPages(const std::string& path, const std::vector<unsigned char>& contents, uint64_t fileBytes,
                               const std::vector<uint64_t>& offsets, std::vector<cv::Mat>* decoded,
                               ChannelOrder order, size_t* pageCount, ReadBy* decodedBy) {
    // Fewer pages than this on a thread cost less than the handle's jump to them.
    constexpr size_t kPagesWorthAThread = 64;
    // libtiff numbers the directories it reads in a walk; a jump leaves that count behind,
    // so files of more pages than any real one are walked by one handle.
    constexpr size_t kMostPagesWalkedApart = 65535;
    const std::vector<unsigned char>* inMemory = contents.empty() ? nullptr : &contents;
    // Plain pages are read here from a classic TIFF file read whole, whose directories are known.
    const bool classic = contents.size() >= 4 && (contents[0] == 'I' ? contents[2] : contents[3]) == 42;
    const bool plain = decoded && classic && !offsets.empty();
    TiffWalk walk{path, inMemory, offsets, fileBytes, decoded != nullptr, order, plain ? &contents : nullptr,
                  classic && contents[0] == 'I'};
    std::vector<TiffRun> runs;
    {
        auto first = std::make_unique<TiffHandle>(path, inMemory);
        if (!first->get())
            return first->error().empty() ? std::string()
                                          : fmt::format("it cannot be read as TIFF ({})", first->error());
        first->forgetError();
        const size_t count = offsets.size() <= kMostPagesWalkedApart
                                 ? size_t(std::max(1, Parallel::workersFor(int(offsets.size() / kPagesWorthAThread))))
                                 : 1;
        runs.resize(count);
        for (size_t r = 0; r < count; ++r) {
            runs[r].begin = offsets.size() * r / count;
            runs[r].end = r + 1 < count ? offsets.size() * (r + 1) / count : SIZE_MAX;
        }
        Parallel::forEach(int(count), [&](int r) {
            TiffRun& run = runs[size_t(r)];
            if (r == 0 || walk.plainBytes) return walkTiffRun(walk, r == 0 ? std::move(first) : nullptr, run);
            auto file = std::make_unique<TiffHandle>(path, inMemory, true);
            run.started = file->get() && file->jumpTo(offsets[run.begin]);
            if (run.started) walkTiffRun(walk, std::move(file), run);
        });
        // A directory the walk reached that a jump could not read: the file is walked again
        // by one handle, which tells what libtiff says of it there.
        if (std::any_of(runs.begin(), runs.end(), [](const TiffRun& run) { return !run.started; })) {
            runs.assign(1, TiffRun{});
            walk.allOurs = true;
            walk.claimed = 0;
            walk.plainBytes = nullptr;
            auto again = std::make_unique<TiffHandle>(path, inMemory);
            if (!again->get())
                return again->error().empty() ? std::string()
                                              : fmt::format("it cannot be read as TIFF ({})", again->error());
            again->forgetError();
            walkTiffRun(walk, std::move(again), runs[0]);
        }
    }
    // The pages one walk through the file would have reached, in its order.
    std::vector<TiffWalkedPage*> pages;
    std::string pagesError;
    size_t pagesErrorPage = 0;  // the page libtiff's complaint that ended the walk is about
    for (TiffRun& run : runs) {
        for (TiffWalkedPage& page : run.pages) pages.push_back(&page);
        if (run.endedEarly) {
            pagesError = run.error;
            pagesErrorPage = pages.size() + (run.nextUnreadable ? 1 : 0);
            break;
        }
    }
    for (size_t p = 0; p < pages.size(); ++p)
        if (!pages[p]->refused.empty()) return fmt::format("page {} {}", p + 1, pages[p]->refused);
    Announced announced;
    uint64_t neededBytes = 0;
    for (const TiffWalkedPage* page : pages) {
        announced.add(page->width, page->height, page->decodedBytes);
        neededBytes += page->neededBytes;
    }
    if (pageCount) *pageCount = pages.size();
    if (std::string tooMuch = announced.tooMuch(neededBytes, fileBytes, "TIFF"); !tooMuch.empty()) return tooMuch;
    const bool ours = decoded && pagesError.empty() && std::all_of(pages.begin(), pages.end(), [](const auto* page) {
                          return page->ours && page->pieceSize > 0;
                      });
    // What the walk left: large pages, spread over threads, and pages it did not decode, up to
    // the first damage it found, which no later page can come before.
    size_t damaged = pages.size();
    for (size_t p = 0; p < pages.size() && damaged == pages.size(); ++p)
        if (!pages[p]->damage.empty()) damaged = p;
    struct Pieces {
        size_t page;
        uint32_t first, end;
        std::string error;
        bool whole = true;
    };
    std::vector<Pieces> work;
    for (size_t p = 0; p < damaged; ++p) {
        TiffWalkedPage& page = *pages[p];
        if (page.pieceSize == 0 || (page.checked && (!ours || page.intoImage))) continue;
        page.intoImage = ours;
        if (ours) {
            page.layout.image.create(page.layout.size, page.layout.type);
            page.layout.swap = order == ChannelOrder::Bgr;
        }
        const int blocks = page.blocks;
        for (int b = 0; b < blocks; ++b)
            work.push_back({p, uint32_t(uint64_t(page.pieces) * b / blocks),
                            uint32_t(uint64_t(page.pieces) * (b + 1) / blocks), {}});
    }
    Parallel::forEach(int(work.size()), [&](int k) {
        Pieces& pieces = work[size_t(k)];
        TiffWalkedPage& page = *pages[pieces.page];
        TiffHandle file(path, inMemory, pieces.page < offsets.size());
        if (!file.get() || !(pieces.page < offsets.size() ? file.jumpTo(offsets[pieces.page])
                                                          : file.setDirectory(tdir_t(pieces.page)))) {
            pieces.error = file.error().empty() ? "the page cannot be read again" : file.error();
            return;
        }
        std::vector<unsigned char> scratch;
        pieces.error = decodeTiffPieces(file, page, pieces.first, pieces.end, ours ? &page.layout : nullptr, scratch,
                                        pieces.whole);
    });
    for (const Pieces& pieces : work) {
        TiffWalkedPage& page = *pages[pieces.page];
        if (page.damage.empty()) page.damage = pieces.error;
        page.whole = page.whole && pieces.whole;
    }
    // The first damage in the file's order, as one pass through it would have found it.
    for (size_t p = 0; p < pages.size(); ++p)
        if (!pages[p]->damage.empty())
            return fmt::format("the image data of page {} are damaged (the TIFF decoder found: {})", p + 1,
                               pages[p]->damage);
    if (!pagesError.empty())
        return fmt::format("the image data of page {} are damaged (the TIFF decoder found: {})", pagesErrorPage,
                           pagesError);
    // A piece that holds less than its part of the page leaves OpenCV to make what it will of it.
    if (ours && std::all_of(pages.begin(), pages.end(), [](const auto* page) { return page->whole; })) {
        decoded->clear();
        decoded->reserve(pages.size());
        for (const TiffWalkedPage* page : pages) decoded->push_back(page->layout.image);
        if (decodedBy)
            *decodedBy = std::all_of(pages.begin(), pages.end(), [](const auto* page) { return page->plain; })
                             ? ReadBy::Ours
                             : ReadBy::LibTiff;
    }
    return {};
}

/// The pages OpenCV's reader makes of the file, red first. It stops at a page it cannot
/// decode and returns the ones before it: that is refused, by the `pageCount` the walk found.
std::vector<cv::Mat> readByOpenCv(const std::string& path, const std::string& extension, size_t pageCount) {
    std::vector<cv::Mat> pages;
    try {
        if (!cv::imreadmulti(path, pages, cv::IMREAD_UNCHANGED)) pages.clear();
    } catch (const cv::Exception& e) {
        throw ImagePages::unreadable(path, libraryFailure(e));
    }
    if (!pages.empty() && pages.size() < pageCount)
        throw ImagePages::unreadable(
            path, fmt::format("only {} of its {} pages could be decoded", pages.size(), pageCount));
    if (pages.empty()) throw ImagePages::nothingDecoded(path, extension);
    for (cv::Mat& page : pages) ImagePages::swapRedBlueInPlace(page);
    reportReader(path, "TIFF", ReadBy::OpenCV);
    return pages;
}

}  // namespace

std::string readChecked(const std::string& path, std::vector<cv::Mat>* pages, ChannelOrder order, size_t* pageCount,
                        ReadBy* decodedBy) {
    if (pages) pages->clear();
    if (pageCount) *pageCount = 0;
    // Read once, unless large: the walk through its directories and every libtiff handle on
    // it take it from memory.
    constexpr uint64_t kLargestReadWhole = uint64_t(64) << 20;
    std::vector<unsigned char> contents;
    uint64_t fileBytes = 0;
    {
        FileBytes file(path);
        // OpenCV reads a file by what it holds: a PNG or JPEG file named .tif is its reader's.
        if (!TiffDirectories::hasSignature(file)) return {};
        fileBytes = file.size();
        if (fileBytes <= kLargestReadWhole) {
            contents.resize(size_t(fileBytes));
            if (!file.read(0, contents.data(), fileBytes)) contents.clear();
        }
    }
    FileBytes file = contents.empty() ? FileBytes(path) : FileBytes(contents);
    std::vector<uint64_t> offsets;
    const std::string cut = TiffDirectories::cutShort(file, offsets);
    return cut.empty() ? decodeCheckedPages(path, contents, fileBytes, offsets, pages, order, pageCount, decodedBy)
                       : cut;
}

namespace {

/// The file libtiff's writer writes, seeks in and reads back (to link each directory to the
/// next), through calls that keep the system's reason for a failed write: libtiff's own say
/// only that one failed.
struct TiffBeingWritten {
    int fd = -1;
    uint64_t at = 0;
    int error = 0;

    static tmsize_t read(thandle_t handle, void* out, tmsize_t size) {
        auto* file = static_cast<TiffBeingWritten*>(handle);
        const ssize_t n = ::pread(file->fd, out, size_t(size), off_t(file->at));
        if (n < 0) return -1;
        file->at += uint64_t(n);
        return tmsize_t(n);
    }
    static tmsize_t write(thandle_t handle, void* data, tmsize_t size) {
        auto* file = static_cast<TiffBeingWritten*>(handle);
        if (size < 0) return -1;
        if (const int error = DataIO::writeFully(file->fd, data, size_t(size), int64_t(file->at))) {
            file->error = error == DataIO::kWroteNothing ? ENOSPC : error;
            return -1;
        }
        file->at += uint64_t(size);
        return size;
    }
    static toff_t seek(thandle_t handle, toff_t offset, int whence) {
        auto* file = static_cast<TiffBeingWritten*>(handle);
        const uint64_t base = whence == SEEK_CUR ? file->at : whence == SEEK_END ? size(handle) : 0;
        file->at = base + offset;
        return file->at;
    }
    static int close(thandle_t) { return 0; }
    static toff_t size(thandle_t handle) {
        struct stat status {};
        return ::fstat(static_cast<TiffBeingWritten*>(handle)->fd, &status) == 0 ? toff_t(status.st_size) : 0;
    }
};

}  // namespace

void write(const std::string& path, const std::vector<cv::Mat>& pages) {
    TiffBeingWritten file;
    file.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file.fd < 0) throw std::runtime_error(std::strerror(errno));
    struct Closing {
        int fd;
        ~Closing() { ::close(fd); }
    } closingFile{file.fd};
    std::string complaint;
    TIFF* tiff = nullptr;
    if (TIFFOpenOptions* options = TIFFOpenOptionsAlloc()) {
        TIFFOpenOptionsSetErrorHandlerExtR(options, keepTiffComplaint, &complaint);
        TIFFOpenOptionsSetWarningHandlerExtR(options, keepTiffComplaint, nullptr);  // dropped
        // "w", not "wb": "b" asks for big-endian bytes.
        tiff = TIFFClientOpenExt("", "w", thandle_t(&file), TiffBeingWritten::read, TiffBeingWritten::write,
                                 TiffBeingWritten::seek, TiffBeingWritten::close, TiffBeingWritten::size, nullptr,
                                 nullptr, options);
        TIFFOpenOptionsFree(options);
    }
    std::unique_ptr<TIFF, void (*)(TIFF*)> closing(tiff, TIFFClose);
    auto check = [&](bool done) {
        if (file.error) throw std::runtime_error(std::strerror(file.error));
        if (!done) throw std::runtime_error(complaint.empty() ? "libtiff could not write the file" : complaint);
    };
    check(tiff != nullptr);
    // The tags, their order and the strips are OpenCV's (grfmt_tiff.cpp, writeLibTiff): the
    // file is the one cv::imwritemulti wrote before.
    for (size_t index = 0; index < pages.size(); ++index) {
        const cv::Mat& page = pages[index];
        const int channels = page.channels(), depth = page.depth();
        int bits = 0, compression = COMPRESSION_LZW, format = SAMPLEFORMAT_INT;
        switch (depth) {
            case CV_8U: bits = 8; format = SAMPLEFORMAT_UINT; break;
            case CV_16U: bits = 16; format = SAMPLEFORMAT_UINT; break;
            case CV_16S: bits = 16; break;
            case CV_32S: bits = 32; compression = COMPRESSION_NONE; break;
            case CV_32F: bits = 32; compression = COMPRESSION_NONE; format = SAMPLEFORMAT_IEEEFP; break;
            case CV_64F: bits = 64; compression = COMPRESSION_NONE; format = SAMPLEFORMAT_IEEEFP; break;
            default: throw std::runtime_error("the format cannot hold pixels of this type");
        }
        if (page.empty() || (channels != 1 && channels != 3 && channels != 4))
            throw std::runtime_error("the format cannot hold this page");
        const size_t rowBytes = size_t(page.cols) * size_t(channels) * size_t(bits / 8);
        const int rowsPerStrip = int(std::max<size_t>(1, std::min<size_t>(size_t(page.rows), (1 << 13) / rowBytes)));
        check(TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, page.cols));
        check(TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, page.rows));
        if (pages.size() > 1) {
            check(TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE));
            check(TIFFSetField(tiff, TIFFTAG_PAGENUMBER, int(index), int(pages.size())));
        }
        check(TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits));
        check(TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression));
        check(TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, channels > 1 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK));
        check(TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, channels));
        check(TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG));
        check(TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip));
        check(TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, format));
        if (compression == COMPRESSION_LZW) check(TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL));
        // libtiff's predictor changes the row it is given.
        std::vector<unsigned char> row(rowBytes);
        for (int y = 0; y < page.rows; ++y) {
            std::memcpy(row.data(), page.ptr(y), rowBytes);
            check(TIFFWriteScanline(tiff, row.data(), uint32_t(y), 0) == 1);
        }
        check(TIFFWriteDirectory(tiff));
    }
    closing.reset();  // libtiff may still write as it closes
    check(true);
    closingFile.fd = -1;
    if (::close(file.fd) != 0) throw std::runtime_error(std::strerror(errno));
}

std::vector<cv::Mat> read(const std::string& path, const std::string& extension) {
    // A multi-page file whose later pages are cut off or point past its end comes back from
    // OpenCV's reader with the pages before them, and libtiff prints its complaints.
    std::vector<cv::Mat> pages;
    size_t pageCount = 0;
    ReadBy decodedBy = ReadBy::LibTiff;
    std::string reason;
    try {
        reason = readChecked(path, &pages, ChannelOrder::Rgb, &pageCount, &decodedBy);
    } catch (const cv::Exception& e) {  // the pixels of a large image could not be allocated
        reason = libraryFailure(e);
    }
    if (!reason.empty()) throw ImagePages::unreadable(path, reason);
    if (pages.empty()) return readByOpenCv(path, extension, pageCount);
    reportReader(path, "TIFF", decodedBy);
    return pages;
}

}  // namespace Tervalon::TiffFile
