/*
 * Tests that .tvl files written by Tvl::save, DataIO::save or the writer algorithm load back
 * exactly, and that anything damaged, foreign or inconsistent is refused with
 * PyBridgeTools::IOError. The fixture gives each test its own scratch folder and turns the default
 * log sink off around each test, so expected failures print nothing. randomImage and
 * calibratedStereoSet build data from fixed seeds with values that need every bit of a double.
 * samePixels compares raw bytes, so "round trip" here means bit for bit. Several tests edit saved
 * bytes in place with bytesOf and write, then expect load to refuse the result.
 */
#include "platform/bindings/Errors.h"
#include "platform/core/Log.h"
#include "platform/io/DataIO.h"
#include "platform/data/MemImage.h"
#include "platform/data/PointCloud.h"
#include "platform/data/SharedImageSet.h"
#include "platform/io/TvlFormat.h"
#include "platform/vision/calibration/CameraCalibrationDataComponent.h"
#include "platform/vision/stereo/StereoCalibrationDataComponent.h"
#include "platform/vision/stereo/StereoSharedImageSet.h"
#include "support/ScratchFolder.h"

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>

using namespace Tervalon;
namespace fs = std::filesystem;

namespace {

class TvlFormatTest : public ::testing::Test {
protected:
    // Log output is turned back on in TearDown, so a test that fails early still leaves the
    // default sink enabled for later suites.
    void SetUp() override { Log::setDefaultSinkEnabled(false); }
    void TearDown() override { Log::setDefaultSinkEnabled(true); }
    // scratch is declared before dir because members are initialised in declaration order, and dir
    // is a reference into the folder scratch owns.
    TestSupport::ScratchFolder scratch{"tervalon-tvl-"};
    const fs::path& dir = scratch.dir();
    std::string path(const std::string& name) const { return (dir / name).string(); }

    // Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
    static std::string bytesOf(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The temporary stream is flushed and closed at the end of this statement, so the next load
    // sees the complete file.
    static void write(const std::string& file, const std::string& bytes) {
        std::ofstream(file, std::ios::binary) << bytes;
    }

};

// Seeding the global OpenCV generator makes the same seed give the same pixels. The y translation
// seed / 7.0 is not a short decimal for most seeds (seed 1 gives 0.142857...), so a format that
// stored rounded text would fail the exact matrix comparisons.
std::shared_ptr<SharedImage> randomImage(int type, int width, int height, unsigned seed) {
    cv::Mat pixels(height, width, type);
    cv::theRNG().state = seed;
    cv::randu(pixels, cv::Scalar::all(-1000), cv::Scalar::all(1000));
    auto image = std::make_shared<SharedImage>(MemImage::fromMat(pixels));
    image->mem()->setSpacing(Eigen::Vector3d(0.5, 0.25, 1));
    image->mem()->setMetric(true);
    Eigen::Matrix4d placement = Eigen::Matrix4d::Identity();
    placement(1, 3) = seed / 7.0;
    image->setMatrixToWorld(placement);
    return image;
}

// Equal only when type, size and every byte from datastart to dataend match, so a change in depth
// or channel count also fails.
bool samePixels(const SharedImage& a, const SharedImage& b) {
    const cv::Mat& x = a.mem()->mat();
    const cv::Mat& y = b.mem()->mat();
    return x.type() == y.type() && x.size() == y.size() &&
           std::equal(x.datastart, x.dataend, y.datastart, y.dataend);
}

// Builds three 7 x 5 float frames per side, with left seeds 0 to 2 and right seeds 10 to 12 so the
// two sides differ. The left set alone gets a camera calibration and the name "left camera"; the
// right set stays unnamed, which the world-matrix test relies on for its message.
StereoSharedImageSet calibratedStereoSet() {
    auto left = std::make_shared<SharedImageSet>();
    auto right = std::make_shared<SharedImageSet>();
    for (unsigned i = 0; i < 3; ++i) {
        left->add(randomImage(CV_32FC1, 7, 5, i));
        right->add(randomImage(CV_32FC1, 7, 5, 10 + i));
    }
    CameraCalibrationDataComponent camera;
    // fx 500.25 and fy 501.125 are looked for later: one test finds "500.25" in the file text,
    // another reads back 501.125.
    camera.K = (Eigen::Matrix3d() << 500.25, 0, 3.5, 0, 501.125, 2.5, 0, 0, 1).finished();
    left->components().addComponent(camera.clone());
    left->setName("left camera");
    StereoSharedImageSet stereo(left, right);
    StereoCalibrationDataComponent calibration;
    Eigen::Matrix4d registration = Eigen::Matrix4d::Identity();
    // -0.1 / 3.0 and 1e-17 only survive if the calibration is stored at full double precision.
    registration(0, 3) = -0.1 / 3.0;
    registration(1, 2) = 1e-17;
    calibration.leftToRightRegistration = registration;
    stereo.components().addComponent(calibration.clone());
    stereo.setName("rig");
    Eigen::Matrix4d placement = Eigen::Matrix4d::Identity();
    placement(2, 3) = 1.0 / 3.0;
    stereo.setMatrixToWorld(placement);
    return stereo;
}

}  // namespace

// Saves one 9 x 4 image for each of eight pixel types, with seeds 1 to 8, plus one image without
// pixels, and loads them back through DataIO.
TEST_F(TvlFormatTest, ImageSetsOfEveryPixelTypeRoundTripBitForBit) {
    SharedImageSet images;
    int seed = 0;
    for (int type : {CV_8UC1, CV_8UC3, CV_8SC2, CV_16UC1, CV_16SC4, CV_32SC1, CV_32FC3, CV_64FC1})
        images.add(randomImage(type, 9, 4, unsigned(++seed)));
    images.add(std::make_shared<SharedImage>());  // an image without pixels stays one
    images.setModality(Data::VIDEO);
    images.setSelected(2);
    images.setName("all types");

    DataIO::save(images, path("images.tvl"));
    OwningDataList loaded = DataIO::load(path("images.tvl"));
    ASSERT_EQ(loaded.size(), 1);
    const auto* back = dynamic_cast<const SharedImageSet*>(loaded.get(0));
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->size(), images.size());
    // i + 1 < size stops before the last, pixel-less image, which has no mem() to compare and is
    // checked on its own below.
    for (int i = 0; i + 1 < images.size(); ++i) {
        EXPECT_TRUE(samePixels(*images.get(i), *back->get(i))) << i;
        EXPECT_EQ(back->get(i)->mem()->spacing(), images.get(i)->mem()->spacing());
        EXPECT_TRUE(back->get(i)->mem()->isMetric());
        EXPECT_EQ(back->get(i)->matrixToWorld(), images.get(i)->matrixToWorld());
    }
    EXPECT_EQ(back->get(images.size() - 1)->mem(), nullptr);
    EXPECT_EQ(back->modality(), Data::VIDEO);
    EXPECT_EQ(back->selected(), 2);
    EXPECT_EQ(back->name(), "all types");
}

TEST_F(TvlFormatTest, StereoSetsKeepTheirCalibrationsAndPlacement) {
    const StereoSharedImageSet stereo = calibratedStereoSet();
    // Saved through the writer algorithm too, the way the stereo module saves.
    TervalonFileIoAlgorithm writer(DataList{const_cast<StereoSharedImageSet*>(&stereo)});
    // The writer takes a DataList built from a non-const pointer, hence the const_cast above. It
    // reports failure through status() rather than by throwing.
    writer.setLocation(path("rig.tvl"));
    writer.compute();
    ASSERT_EQ(writer.status(), Algorithm::Success);

    // Loaded with Tvl::load directly, so this checks the tvl reader itself rather than DataIO's
    // choice of reader.
    OwningDataList loaded = Tvl::load(path("rig.tvl"));
    ASSERT_EQ(loaded.size(), 1);
    auto back = loaded.extractFirst<StereoSharedImageSet>();
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(samePixels(*stereo.get(i)->left(), *back->get(i)->left()));
        EXPECT_TRUE(samePixels(*stereo.get(i)->right(), *back->get(i)->right()));
    }
    EXPECT_EQ(back->name(), "rig");
    EXPECT_EQ(back->matrixToWorld(), stereo.matrixToWorld());
    EXPECT_EQ(back->leftImageSet()->name(), "left camera");
    const auto* calibration = back->components().findComponent<StereoCalibrationDataComponent>();
    ASSERT_NE(calibration, nullptr);
    EXPECT_TRUE(calibration->equals(*stereo.components().findComponent<StereoCalibrationDataComponent>()));
    const auto* camera = back->leftImageSet()->components().findComponent<CameraCalibrationDataComponent>();
    ASSERT_NE(camera, nullptr);
    // The camera component sits on the left image set, not on the stereo set, so it must come back
    // attached there.
    EXPECT_EQ(camera->K.value()(1, 1), 501.125);
}

TEST_F(TvlFormatTest, DamagedOrForeignFilesAreRefusedWithIOError) {
    // The same saved rig is the source of every damaged variant below.
    Tvl::save({&static_cast<const Data&>(calibratedStereoSet())}, path("good.tvl"));
    const std::string good = bytesOf(path("good.tvl"));
    ASSERT_TRUE(Tvl::hasSignature(path("good.tvl")));

    std::string newer = good;
    // The first eight bytes are the signature that hasSignature checks, so byte 8 is where the
    // version starts.
    newer[8] = 2;  // version
    std::string hugeImage = good;
    // The first image's byte count follows its header; make every count enormous by
    // flipping high bytes all over the file: the reader must refuse, never allocate.
    for (size_t i = 64; i < hugeImage.size(); i += 97) hugeImage[i] = char(0xff);
    // Each case is one way a file can be wrong. "truncated header" keeps the signature plus six
    // bytes, "truncated pixels" drops the last ten bytes, and "scrambled" overwrites every 97th
    // byte from offset 64 (64, 161, 258, ...) with 0xff.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"foreign", "P5\n4 4\n255\n0123456789abcdef"},
        {"signature only", good.substr(0, 8)},
        {"newer version", newer},
        {"truncated header", good.substr(0, 14)},
        {"truncated pixels", good.substr(0, good.size() - 10)},
        {"trailing bytes", good + "x"},
        {"scrambled", hugeImage},
    };
    // All cases reuse one file name. The case name is streamed into the failure message so a
    // failing case can be told apart.
    for (const auto& c : cases) {
        write(path("bad.tvl"), c.bytes);
        EXPECT_THROW(Tvl::load(path("bad.tvl")), PyBridgeTools::IOError) << c.name;
    }
    // A missing file is refused with the same exception type as a damaged one.
    EXPECT_THROW(Tvl::load(path("missing.tvl")), PyBridgeTools::IOError);
}

TEST_F(TvlFormatTest, ACalibrationWithAValueThatCannotBeReadIsRefused) {
    // The focal length damaged in place: the camera came back with the identity matrix.
    Tvl::save({&static_cast<const Data&>(calibratedStereoSet())}, path("rig.tvl"));
    // Replacing "500.25" by "5x0.25" keeps the byte count unchanged, so only the text of the value
    // is wrong, not the file's layout.
    std::string bytes = bytesOf(path("rig.tvl"));
    const size_t at = bytes.find("500.25");
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, 6, "5x0.25");
    write(path("rig.tvl"), bytes);
    try {
        Tvl::load(path("rig.tvl"));
        ADD_FAILURE() << "loaded";
    } catch (const PyBridgeTools::IOError& error) {
        // The message must quote the stored K text from the damaged value onwards.
        const std::string reason = "the CameraCalibrationDataComponent is damaged: its K \"5x0.25 0 3.5";
        EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
    }
}

TEST_F(TvlFormatTest, ACalibrationWithADamagedParameterNameIsRefusedNamingIt) {
    // A damaged name left the value at its default: the camera came back 0 x 0 pixels in size.
    Tvl::save({&static_cast<const Data&>(calibratedStereoSet())}, path("rig.tvl"));
    // One good file; each case below damages a single parameter name in a fresh copy of its bytes.
    const std::string good = bytesOf(path("rig.tvl"));
    const struct {
        const char* key;
        const char* component;
        std::string reason;
    } cases[] = {
        {"imageSize", "CameraCalibrationDataComponent", "its imageSize is missing"},
        {"K", "CameraCalibrationDataComponent", "its K is missing"},
        {"distortion", "CameraCalibrationDataComponent", "its distortion is missing"},
        {"registration", "CameraCalibrationDataComponent", "its registration is missing"},
        {"mre", "CameraCalibrationDataComponent", "its mre is missing"},
        {"stdK", "CameraCalibrationDataComponent", "its stdK is missing"},
        {"stdDistortion", "CameraCalibrationDataComponent", "its stdDistortion is missing"},
        // Older files have no lens model; a damaged name is not taken for one of them.
        {"lensModel", "CameraCalibrationDataComponent", "it has an unknown parameter \"lensMode_\""},
        {"leftToRightRegistration", "StereoCalibrationDataComponent", "its leftToRightRegistration is missing"},
    };
    // SCOPED_TRACE adds the key to every failure inside one pass of the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string name = std::string("name=\"") + c.key + "\"";
        const size_t at = good.find(name);
        ASSERT_NE(at, std::string::npos);
        // The name must occur exactly once, so the damage hits exactly the parameter the case is
        // about.
        ASSERT_EQ(good.find(name, at + 1), std::string::npos);
        std::string bytes = good;
        // at + name.size() - 2 is the key's last character, just before the closing quote. For
        // example name="K" becomes name="_", and name="lensModel" becomes name="lensMode_", the
        // text the lensModel case expects in its reason.
        bytes[at + name.size() - 2] = '_';
        write(path("damaged.tvl"), bytes);
        try {
            Tvl::load(path("damaged.tvl"));
            ADD_FAILURE() << "loaded";
        } catch (const PyBridgeTools::IOError& error) {
            // The whole message is compared: file path, component class and reason.
            EXPECT_EQ(std::string(error.what()), fmt::format("Could not read tvl file {}: the {} is damaged: {}",
                                                             path("damaged.tvl"), c.component, c.reason));
        }
    }
}

TEST_F(TvlFormatTest, ASelectedImageOutsideTheSetIsRefused) {
    SharedImageSet images;
    for (unsigned i = 0; i < 3; ++i) images.add(randomImage(CV_8UC1, 4, 3, i));
    images.setSelected(2);
    Tvl::save({&images}, path("set.tvl"));
    std::string bytes = bytesOf(path("set.tvl"));
    // Signature, version, count, tag, empty name, world matrix, no components, modality.
    const size_t selectedAt = 8 + 4 + 4 + 4 + 8 + 128 + 4 + 4;
    int32_t selected = 0;
    std::memcpy(&selected, bytes.data() + selectedAt, 4);
    ASSERT_EQ(selected, 2);
    // 3 is one past the last index of a three-image set, and -1 is below the first; both must be
    // refused.
    for (const int32_t damaged : {3, -1}) {
        std::memcpy(bytes.data() + selectedAt, &damaged, 4);
        write(path("set.tvl"), bytes);
        EXPECT_THROW(Tvl::load(path("set.tvl")), PyBridgeTools::IOError) << damaged;
    }
}

// Each failing save below targets the file that already exists: a list holding a PointCloud, a
// null entry, and a folder that does not exist.
TEST_F(TvlFormatTest, AFailedSaveKeepsTheOldFile) {
    const StereoSharedImageSet stereo = calibratedStereoSet();
    Tvl::save({&stereo}, path("keep.tvl"));
    const std::string before = bytesOf(path("keep.tvl"));

    PointCloud cloud;
    EXPECT_THROW(Tvl::save({&stereo, &cloud}, path("keep.tvl")), PyBridgeTools::IOError);
    EXPECT_THROW(Tvl::save({nullptr}, path("keep.tvl")), PyBridgeTools::IOError);
    EXPECT_THROW(Tvl::save({&stereo}, path("no-such-folder/keep.tvl")), PyBridgeTools::IOError);
    // The old bytes must survive, and the folder must still hold exactly one entry, so a failed
    // save leaves no partial or temporary file behind.
    EXPECT_EQ(bytesOf(path("keep.tvl")), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    // A null entry through the writer algorithm shows up as a non-success status, and the file on
    // disk is again unchanged.
    TervalonFileIoAlgorithm writer(DataList{nullptr});
    writer.setLocation(path("keep.tvl"));
    writer.compute();
    EXPECT_NE(writer.status(), Algorithm::Success);
    EXPECT_EQ(bytesOf(path("keep.tvl")), before);
}

// The file name has no ".tvl" extension; DataIO::load still picks the tvl reader, going by the
// file's content.
TEST_F(TvlFormatTest, FilesAreRecognisedByTheirSignatureWhateverTheirName) {
    SharedImageSet images(randomImage(CV_8UC1, 3, 3, 1));
    Tvl::save({&images}, path("recording_tvl"));
    OwningDataList loaded = DataIO::load(path("recording_tvl"));
    ASSERT_EQ(loaded.size(), 1);
    EXPECT_TRUE(samePixels(*images.get(0), *dynamic_cast<SharedImageSet&>(*loaded.get(0)).get(0)));
}

// Saving these matrices is not refused; only loading is checked. Each of the three places is tried
// with each of the five matrices, fifteen cases in all.
TEST_F(TvlFormatTest, WorldMatricesTheApiRefusesAreRefusedInFiles) {
    // Such files loaded, and the data then answered matrix_from_world() with NaN.
    Eigen::Matrix4d withNaN = Eigen::Matrix4d::Identity();
    withNaN(0, 3) = std::nan("");
    Eigen::Matrix4d singular = Eigen::Matrix4d::Identity();
    singular(2, 2) = 0;
    Eigen::Matrix4d infinite = Eigen::Matrix4d::Identity();
    infinite(1, 1) = std::numeric_limits<double>::infinity();
    // Finite and invertible by pivoting, but their inverse as the data classes compute it is
    // NaN: its determinant underflows (1e-900) or overflows (1e600).
    const Eigen::Matrix4d tiny = Eigen::Vector4d(1e-300, 1e-300, 1e-300, 1.0).asDiagonal();
    // With 1e-300 on the diagonal, three factors multiply to 1e-900, below the smallest double, so
    // the determinant becomes 0. With 1e200, three factors give 1e600, above the largest double,
    // so it becomes infinity.
    const Eigen::Matrix4d huge = Eigen::Vector4d(1e200, 1e200, 1e200, 1.0).asDiagonal();
    // Each place sets a matrix on one level of the stereo data and gives how the message names
    // that place; the right set has no name, hence "an unnamed image set".
    const struct {
        const char* where;
        std::function<void(StereoSharedImageSet&, const Eigen::Matrix4d&)> place;
        const char* named;
    } places[] = {
        {"stereo set", [](StereoSharedImageSet& s, const Eigen::Matrix4d& m) { s.setMatrixToWorld(m); },
         "the world matrix of \"rig\""},
        {"left set", [](StereoSharedImageSet& s, const Eigen::Matrix4d& m) { s.leftImageSet()->setMatrixToWorld(m); },
         "the world matrix of \"left camera\""},
        {"right image", [](StereoSharedImageSet& s, const Eigen::Matrix4d& m) { s.rightImageSet()->get(2)->setMatrixToWorld(m); },
         "the world matrix of image 2 of an unnamed image set"},
    };
    // Pairs each matrix with the part of the message that must describe its problem.
    const struct {
        const char* name;
        Eigen::Matrix4d matrix;
        const char* problem;
    } matrices[] = {
        {"NaN", withNaN, "must hold finite numbers only"},
        {"infinite", infinite, "must hold finite numbers only"},
        {"singular", singular, "must be invertible"},
        {"tiny scale", tiny, "must be invertible"},
        {"huge scale", huge, "must be invertible"},
    };
    // A fresh rig is built for every pair, so one bad matrix never carries over into the next
    // case.
    for (const auto& place : places) {
        for (const auto& matrix : matrices) {
            SCOPED_TRACE(std::string(place.where) + ", " + matrix.name);
            StereoSharedImageSet stereo = calibratedStereoSet();
            place.place(stereo, matrix.matrix);
            Tvl::save({&stereo}, path("placed.tvl"));
            try {
                Tvl::load(path("placed.tvl"));
                ADD_FAILURE() << "loaded";
            } catch (const PyBridgeTools::IOError& e) {
                const std::string message = e.what();
                // The message must name the file, then the place followed directly by the problem.
                EXPECT_NE(message.find(path("placed.tvl")), std::string::npos) << message;
                EXPECT_NE(message.find(std::string(place.named) + " " + matrix.problem), std::string::npos) << message;
            }
        }
    }
}
