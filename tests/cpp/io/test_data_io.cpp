/*
 * Exercises DataIO's loading and saving of images, meshes and point clouds against files in a
 * fresh scratch folder per test. Round trips check that pixels, channel order, pages, geometry,
 * normals, colours and texture files come back. Failure cases check that each IOError message
 * names the file and a reason, and that a failed or refused save leaves the old file and no
 * scratch files behind. writeFileAtomically, FileWriter, writeByLibrary and refusedWrite are also
 * driven directly. A per-file size limit makes writes fail as on a full disk, and FIFOs, folders
 * and hostile headers check that loads refuse before blocking or allocating.
 */
#include "platform/bindings/Errors.h"
#include "platform/core/Log.h"
#include "platform/io/DataIO.h"
#include "platform/io/GeometryWriting.h"
#include "platform/data/Mesh.h"
#include "platform/data/PointCloud.h"
#include "platform/data/SharedImageSet.h"
#include "platform/testing/Testing.h"
#include "support/ScratchFolder.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <Eigen/Geometry>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Tervalon;
namespace fs = std::filesystem;
using PyBridgeTools::IOError;

namespace {

// The fixture gives each test a new scratch folder. dir is a reference into scratch, so scratch
// must stay declared first, because members are initialised in declaration order.
class DataIOTest : public ::testing::Test {
protected:
    TestSupport::ScratchFolder scratch{"tervalon-dataio-"};
    const fs::path& dir = scratch.dir();
    // path() joins a bare name onto the scratch folder; every file the tests write or read goes
    // through it.
    std::string path(const std::string& name) const { return (dir / name).string(); }
    // Everything in the folder: a save must leave no scratch files behind.
    std::vector<std::string> folderContents() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        // Sorting makes the list independent of directory iteration order, so it can be compared
        // with a literal vector.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Each channel has its own pattern, so a swapped channel order cannot go unnoticed.
cv::Mat pattern(int rows, int cols, int depth, int channels, double scale) {
    // The value is ((x·(c+1) + 3y + 50c)·scale) mod 250·scale. With scale 1 at x = 3, y = 2,
    // channel 0 gets 9 and channel 1 gets 62. Scale 251 stretches 16-bit values up to about 62750,
    // still below 65535.
    cv::Mat mat(rows, cols, CV_MAKETYPE(depth, channels));
    std::vector<cv::Mat> planes;
    for (int c = 0; c < channels; ++c) {
        cv::Mat plane(rows, cols, CV_64F);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) plane.at<double>(y, x) = std::fmod((x * (c + 1) + 3 * y + 50 * c) * scale, 250 * scale);
        // convertTo rounds and saturates each plane into the requested depth before the planes are
        // merged.
        plane.convertTo(plane, depth);
        planes.push_back(plane);
    }
    // cv::merge puts plane c into channel c, so every channel carries its own distinct pattern.
    cv::merge(planes, mat);
    return mat;
}

double maxDifference(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat a64, b64;
    // Both images are converted to double and flattened to one channel, so the norm compares every
    // sample of every channel.
    a.convertTo(a64, CV_64F);
    b.convertTo(b64, CV_64F);
    return cv::norm(a64.reshape(1), b64.reshape(1), cv::NORM_INF);
}

double meanDifference(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat a64, b64;
    a.convertTo(a64, CV_64F);
    b.convertTo(b64, CV_64F);
    // The L1 norm is divided by the number of samples (pixels × channels), giving the mean
    // absolute error per sample.
    return cv::norm(a64.reshape(1), b64.reshape(1), cv::NORM_L1) / double(a.total() * a.channels());
}

// messageOf returns an IOError's text, or a marker when nothing was thrown; any other exception
// passes through to the test.
std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const IOError& e) {
        return e.what();
    }
    return "<no IOError>";
}

Mesh texturedTetrahedron() {
    // The four triangles use vertices 0 to 3, and "tetra" is the mesh name the PLY round trip
    // expects back.
    Mesh mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}}, "tetra");
    mesh.computeVertexNormals();
    mesh.setVertexColors({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}});
    return mesh;
}

}  // namespace

TEST_F(DataIOTest, ImagesRoundTrip) {
    struct Case {
        const char* file;
        int depth;
        int channels;
        int pages;
        double scale;
        double meanTolerance;  // lossy formats: mean absolute error; lossless: exact
    };
    // float.tif is the one two-page case; scale 0.01 keeps its values below 2.5. Only JPEG is
    // lossy, with a mean tolerance of 6 grey levels.
    const Case cases[] = {
        {"rgb8.png", CV_8U, 3, 1, 1, 0},     {"gray16.png", CV_16U, 1, 1, 251, 0},
        {"rgba8.png", CV_8U, 4, 1, 1, 0},    {"rgb16.tiff", CV_16U, 3, 1, 200, 0},
        {"float.tif", CV_32F, 1, 2, 0.01, 0}, {"rgb.bmp", CV_8U, 3, 1, 1, 0},
        {"gray.bmp", CV_8U, 1, 1, 1, 0},     {"rgb.jpg", CV_8U, 3, 1, 1, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        SharedImageSet images;
        for (int p = 0; p < c.pages; ++p)
            images.add(MemImage::fromMat(pattern(23 + p, 37, c.depth, c.channels, c.scale)));
        ASSERT_TRUE(DataIO::save(images, path(c.file)));

        OwningDataList loaded = DataIO::load(path(c.file));
        ASSERT_EQ(loaded.size(), 1);
        auto back = loaded.extractFirst<SharedImageSet>();
        ASSERT_TRUE(back);
        // A loaded image set is named after the file's stem, for example "rgb8" for rgb8.png.
        EXPECT_EQ(back->name(), fs::path(c.file).stem().string());
        ASSERT_EQ(back->size(), c.pages);
        for (int p = 0; p < c.pages; ++p) {
            const cv::Mat& original = images.get(p)->mem()->mat();
            const cv::Mat& read = back->get(p)->mem()->mat();
            ASSERT_EQ(read.type(), original.type());
            ASSERT_EQ(read.size(), original.size());
            if (c.meanTolerance == 0)
                EXPECT_EQ(maxDifference(read, original), 0);
            else
                EXPECT_LE(meanDifference(read, original), c.meanTolerance);
        }
    }
}

TEST_F(DataIOTest, ImageFilesHoldTheChannelsInFileOrder) {
    // Red in memory must be red in the file: another program reading it sees a red pixel.
    cv::Mat red(2, 2, CV_8UC3, cv::Scalar(255, 0, 0));
    // In memory, (255, 0, 0) is red, so DataIO treats image memory as RGB. cv::imread returns BGR,
    // so the same red reads as (0, 0, 255).
    DataIO::save(SharedImageSet(MemImage::fromMat(red)), path("red.png"));
    cv::Mat file = cv::imread(path("red.png"), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(file.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255)) << "OpenCV reads BGR";
}

TEST_F(DataIOTest, MeshRoundTripThroughPly) {
    Mesh mesh = texturedTetrahedron();
    DataIO::save(mesh, path("tetra.ply"));
    auto back = DataIO::load(path("tetra.ply")).extractFirst<Mesh>();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name(), "tetra");
    EXPECT_EQ(back->faces(), mesh.faces());
    ASSERT_EQ(back->numberOfVertices(), 4);
    ASSERT_TRUE(back->hasVertexNormals());
    ASSERT_TRUE(back->hasVertexColors());
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(back->vertices()[i].isApprox(mesh.vertices()[i]));
        EXPECT_TRUE(back->vertexNormals()[i].isApprox(mesh.vertexNormals()[i], 1e-6));
        // Colours may differ by one 8-bit step, 1/255, because the file stores them quantised.
        EXPECT_LE((back->vertexColors()[i] - mesh.vertexColors()[i]).cwiseAbs().maxCoeff(), 1.0 / 255);
    }
}

TEST_F(DataIOTest, TexturedObjKeepsItsCompanionFiles) {
    Mesh mesh = texturedTetrahedron();
    std::vector<Eigen::Vector2d> uvs;
    // Three UVs per face, one for each triangle corner in face order, gives 12 for the
    // tetrahedron.
    for (int f = 0; f < mesh.numberOfFaces(); ++f)
        for (const Eigen::Vector2d& uv : {Eigen::Vector2d(0.1, 0.1), Eigen::Vector2d(0.9, 0.1), Eigen::Vector2d(0.5, 0.9)})
            uvs.push_back(uv);
    mesh.setTriangleUVs(uvs);
    mesh.setTexture(pattern(16, 16, CV_8U, 3, 1));
    DataIO::save(mesh, path("textured.obj"));

    auto back = DataIO::load(path("textured.obj")).extractFirst<Mesh>();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->numberOfFaces(), 4);
    ASSERT_TRUE(back->hasTriangleUVs());
    ASSERT_TRUE(back->hasTexture());
    EXPECT_EQ(maxDifference(back->texture(), mesh.texture()), 0);
    // A leftover whose name starts with a dot counts as scratch that the save did not remove.
    for (const std::string& name : folderContents()) EXPECT_NE(name[0], '.') << "scratch left: " << name;
}

// Log messages are captured, not printed, while one lives.
struct QuietLog {
    QuietLog() { Log::setDefaultSinkEnabled(false); }
    ~QuietLog() { Log::setDefaultSinkEnabled(true); }
};

// One triangle using material "skin", with one texture coordinate per corner; each case supplies
// its own mtllib line before it.
const char* const kTexturedTriangle =
    "usemtl skin\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nf 1/1 2/2 3/3\n";

TEST_F(DataIOTest, ObjTexturesNamedAsOtherToolsWriteThemAreFound) {
    // Names with blanks (as Blender writes them), several libraries on one line, options
    // before a texture's name: the texture was skipped as a missing file.
    const cv::Mat texture = pattern(8, 8, CV_8U, 3, 1);
    ASSERT_TRUE(cv::imwrite(path("my texture.png"), texture));
    ASSERT_TRUE(cv::imwrite(path("plain.png"), texture));
    // Both the library name and the texture name contain a blank and must be read whole.
    std::ofstream(path("my materials.mtl")) << "newmtl skin\nmap_Kd my texture.png\n";
    // The -s and -bm options and their values come before the file name and must be skipped to
    // reach plain.png.
    std::ofstream(path("options.mtl")) << "newmtl skin\nmap_Kd -s 1 1 1 -bm 0.5 plain.png\n";
    cv::Mat expected;
    // The loaded texture is compared upside down and in RGB order relative to what cv::imwrite was
    // given.
    cv::flip(texture, expected, 0);
    cv::cvtColor(expected, expected, cv::COLOR_BGR2RGB);
    const QuietLog quiet;
    // The second case names a missing library first, on the same line as the valid one; the valid
    // library must still supply the texture.
    for (const char* libraries : {"my materials.mtl", "absent.mtl options.mtl"}) {
        std::ofstream(path("mesh.obj")) << "mtllib " << libraries << "\n" << kTexturedTriangle;
        auto mesh = DataIO::load(path("mesh.obj")).extractFirst<Mesh>();
        ASSERT_TRUE(mesh && mesh->hasTexture()) << libraries;
        EXPECT_EQ(maxDifference(mesh->texture(), expected), 0) << libraries;
    }
}

TEST_F(DataIOTest, DamagedObjTextureIsSkippedWithItsDamage) {
    // libpng printed its complaint to stderr, and libjpeg filled the rows a cut-short JPEG
    // file lost with grey, which became the mesh's texture.
    const struct {
        const char* name;
        const char* damage;
    } cases[] = {{"cut.png", "it ends inside a chunk or before its end chunk"},
                 {"cut.jpg", "it ends before its end-of-image marker"}};
    const QuietLog quiet;
    for (const auto& c : cases) {
        std::vector<uchar> encoded;
        ASSERT_TRUE(cv::imencode(fs::path(c.name).extension().string(), pattern(32, 32, CV_8U, 3, 1), encoded));
        // Only the first half of the encoded bytes is written, so each image file is cut short.
        std::ofstream(path(c.name), std::ios::binary).write(reinterpret_cast<const char*>(encoded.data()),
                                                            std::streamsize(encoded.size() / 2));
        std::ofstream(path("skin.mtl")) << "newmtl skin\nmap_Kd " << c.name << "\n";
        std::ofstream(path("mesh.obj")) << "mtllib skin.mtl\n" << kTexturedTriangle;
        // Both the log and stderr are captured around the load, so the test sees every complaint
        // about the damaged texture.
        Testing::captureLog(true);
        testing::internal::CaptureStderr();
        auto mesh = DataIO::load(path("mesh.obj")).extractFirst<Mesh>();
        // Nothing may reach stderr; the damage must be reported only through the log.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
        const auto log = Testing::capturedLog();
        Testing::reset();
        ASSERT_TRUE(mesh) << c.name;
        EXPECT_EQ(mesh->numberOfFaces(), 1);
        EXPECT_FALSE(mesh->hasTexture()) << c.name;
        // Exactly one log entry must name the skipped file and its specific damage, while the mesh
        // itself still loads without a texture.
        ASSERT_EQ(log.size(), 1u) << c.name;
        EXPECT_NE(log[0].second.find(fmt::format("skipped the file {} it names: {}", c.name, c.damage)),
                  std::string::npos)
            << log[0].second;
    }
}

TEST_F(DataIOTest, PointCloudsRoundTrip) {
    std::vector<Eigen::Vector3d> points, normals, colors;
    for (int i = 0; i < 50; ++i) {
        // The points follow a rising spiral, with normals pointing outward in the xy plane and
        // colours varying along it.
        const double t = 0.3 * i;
        points.emplace_back(std::cos(t), std::sin(t), 0.02 * i);
        normals.emplace_back(std::cos(t), std::sin(t), 0);
        colors.emplace_back(i / 49.0, 1 - i / 49.0, 0.5);
    }
    PointCloud cloud(points, normals, colors);
    struct Case {
        const char* file;
        bool keepsAttributes;
    };
    // .xyz holds positions only, so that case expects normals and colours to be absent after
    // loading.
    for (const Case& c : {Case{"cloud.pcd", true}, Case{"cloud.ply", true}, Case{"cloud.xyz", false}}) {
        SCOPED_TRACE(c.file);
        DataIO::save(cloud, path(c.file));
        OwningDataList loaded = DataIO::load(path(c.file));
        ASSERT_EQ(loaded.size(), 1);
        EXPECT_EQ(loaded.get(0)->kind(), Data::POINTSET) << "a PLY without faces is a point cloud";
        auto back = loaded.extractFirst<PointCloud>();
        ASSERT_TRUE(back);
        ASSERT_EQ(back->size(), 50);
        // Positions are compared with relative tolerance 1e-6, which allows for values stored as
        // single-precision floats.
        for (size_t i = 0; i < 50; ++i) EXPECT_TRUE(back->points()[i].isApprox(points[i], 1e-6)) << i;
        EXPECT_EQ(back->hasNormals(), c.keepsAttributes);
        EXPECT_EQ(back->hasColors(), c.keepsAttributes);
        if (c.keepsAttributes) {
            EXPECT_TRUE(back->normals()[7].isApprox(normals[7], 1e-6));
            EXPECT_LE((back->colors()[7] - colors[7]).cwiseAbs().maxCoeff(), 1.0 / 255);
        }
    }
}

TEST_F(DataIOTest, FailuresNameThePath) {
    std::ofstream(path("garbage.png")) << "not an image";
    std::ofstream(path("garbage.ply")) << "not a ply file";
    SharedImageSet floatImage(MemImage::fromMat(cv::Mat(4, 4, CV_32FC1, cv::Scalar(0.5))));
    SharedImageSet rgba(MemImage::fromMat(cv::Mat(4, 4, CV_8UC4, cv::Scalar(1, 2, 3, 4))));
    SharedImageSet twoImages;
    twoImages.add(MemImage::fromMat(cv::Mat(4, 4, CV_8UC1)));
    twoImages.add(MemImage::fromMat(cv::Mat(4, 4, CV_8UC1)));
    PointCloud cloud({{0, 0, 0}}, {}, {});
    // The one face refers to vertices 1 and 2, but the mesh has only vertex 0.
    Mesh broken({{0, 0, 0}}, {{0, 1, 2}});

    struct Case {
        const char* what;
        std::function<void()> action;
        std::string file;
        std::string reason;
    };
    // Each case must throw an IOError whose message contains both the file name (or its tail) and
    // the reason text.
    const Case cases[] = {
        {"load unknown extension", [&] { DataIO::load(path("notes.txt")); }, "notes.txt", "Unsupported file format '.txt'"},
        {"load missing file", [&] { DataIO::load(path("missing.png")); }, "missing.png", "File not found"},
        {"load corrupt image", [&] { DataIO::load(path("garbage.png")); }, "garbage.png", "Could not read image"},
        {"load corrupt ply", [&] { DataIO::load(path("garbage.ply")); }, "garbage.ply", "Could not read"},
        {"save unknown extension", [&] { DataIO::save(cloud, path("cloud.abc")); }, "cloud.abc", "Unsupported file format"},
        {"float to png", [&] { DataIO::save(floatImage, path("f.png")); }, "f.png", "pixels of type float32"},
        {"alpha to jpeg", [&] { DataIO::save(rgba, path("a.jpg")); }, "a.jpg", "4 channels"},
        {"two images to png", [&] { DataIO::save(twoImages, path("two.png")); }, "two.png", "one image"},
        {"cloud as obj", [&] { DataIO::save(cloud, path("c.obj")); }, "c.obj", "Cannot save a point cloud"},
        {"image set as ply", [&] { DataIO::save(rgba, path("i.ply")); }, "i.ply", "Cannot save an image set"},
        {"invalid mesh", [&] { DataIO::save(broken, path("m.ply")); }, "m.ply", "refers to vertex 1"},
        {"missing folder", [&] { DataIO::save(cloud, path("no/such/cloud.ply")); }, "cloud.ply", "does not exist"},
        {"empty cloud", [&] { DataIO::save(PointCloud(), path("e.pcd")); }, "e.pcd", "empty point cloud"},
        // a NUL byte must not cut the name short and reach "garbage.png"
        {"save NUL name", [&] { DataIO::save(rgba, path("garbage.png") + std::string(1, '\0') + ".png"); },
         "garbage.png\\x00.png", "NUL byte"},
        {"load NUL name", [&] { DataIO::load(path("garbage.png") + std::string(1, '\0') + ".png"); },
         "garbage.png\\x00.png", "NUL byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string message = messageOf(c.action);
        EXPECT_NE(message.find(c.file), std::string::npos) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
    // Only the two files the test wrote remain: no case created a file or left scratch behind.
    EXPECT_EQ(folderContents(), (std::vector<std::string>{"garbage.ply", "garbage.png"}));
    std::ifstream untouched(path("garbage.png"));
    // The NUL-name save must not overwrite garbage.png, which would happen if the name were cut at
    // the NUL.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(untouched), {}), "not an image");
}

TEST_F(DataIOTest, FailedWriteKeepsTheOldFile) {
    std::ofstream(path("keep.txt")) << "old contents";
    auto contents = [&](const std::string& name) {
        std::ifstream in(path(name));
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // This writer leaves a partial scratch file and reports failure; the next one leaves one and
    // throws.
    auto writePartly = [](const std::string& scratch) {
        std::ofstream(scratch) << "half";
        return false;
    };
    auto writeAndThrow = [](const std::string& scratch) -> bool {
        std::ofstream(scratch) << "half";
        throw std::runtime_error("disk full");
    };
    // A false return gives an IOError naming the target, while a thrown error's own words are
    // carried into the message.
    EXPECT_NE(messageOf([&] { DataIO::writeFileAtomically(path("keep.txt"), writePartly); }).find("keep.txt"),
              std::string::npos);
    EXPECT_NE(messageOf([&] { DataIO::writeFileAtomically(path("keep.txt"), writeAndThrow); }).find("disk full"),
              std::string::npos);
    EXPECT_EQ(contents("keep.txt"), "old contents");
    // In both failures the partial scratch file is removed and keep.txt keeps its old contents.
    EXPECT_EQ(folderContents(), std::vector<std::string>{"keep.txt"});

    // Success: companion files and the target arrive together, the scratch folder goes.
    DataIO::writeFileAtomically(
        path("keep.txt"),
        [](const std::string& scratch) {
            // With ScratchName::Target, the scratch path ends in the target's file name, so a
            // companion made by replacing its extension arrives as keep.mtl next to keep.txt.
            std::ofstream(fs::path(scratch).replace_extension(".mtl")) << "material";
            std::ofstream(scratch) << "new contents";
            return true;
        },
        DataIO::ScratchName::Target);
    EXPECT_EQ(contents("keep.txt"), "new contents");
    EXPECT_EQ(contents("keep.mtl"), "material");
    EXPECT_EQ(folderContents(), (std::vector<std::string>{"keep.mtl", "keep.txt"}));

    // A refused save touches nothing either.
    SharedImageSet floatImage(MemImage::fromMat(cv::Mat(4, 4, CV_32FC1)));
    // The float image cannot be saved as PNG; the refusal comes before any file named keep.txt.png
    // is created.
    EXPECT_THROW(DataIO::save(floatImage, path("keep.txt.png")), IOError);
    EXPECT_EQ(folderContents(), (std::vector<std::string>{"keep.mtl", "keep.txt"}));
}

namespace {

std::string fileContents(const std::string& file) {
    // The file is read in binary mode, so the byte comparisons below see exactly what was written.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A wavy grid: large enough that no format fits into the small file-size limit below.
Mesh gridMesh(int side) {
    std::vector<Eigen::Vector3d> vertices;
    std::vector<Eigen::Vector3i> faces;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) vertices.emplace_back(x, y, std::sin(0.3 * x) * std::cos(0.2 * y));
    for (int y = 0; y + 1 < side; ++y)
        for (int x = 0; x + 1 < side; ++x) {
            const int i = y * side + x;
            faces.emplace_back(i, i + 1, i + side);
            faces.emplace_back(i + 1, i + side + 1, i + side);
        }
    return Mesh(vertices, faces, "grid");
}

// Runs `action` with writes limited to `bytes` per file, as a full disk would stop them.
void withFileSizeLimit(rlim_t bytes, const std::function<void()>& action) {
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
    // process.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    small.rlim_cur = bytes;
    // Only the soft limit is lowered, so the previous limit can be restored afterwards.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    try {
        action();
    } catch (...) {
        ::setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
        throw;
    }
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
}

}  // namespace

// Open3D's and OpenCV's BMP writers report success when a write fails half-way; the save
// must fail instead, say why, and keep the file it would have replaced. Open3D's writers and
// OpenCV's of several TIFF pages said no more than that they failed.
TEST_F(DataIOTest, SaveCutShortByFullDiskFailsAndKeepsTheOldFile) {
    const Mesh mesh = gridMesh(40);
    const PointCloud cloud(mesh.vertices(), {}, {});
    const SharedImageSet image(MemImage::fromMat(pattern(120, 160, CV_8U, 3, 1)));
    // Float pages are stored uncompressed.
    SharedImageSet pages(MemImage::fromMat(pattern(120, 160, CV_32F, 3, 0.1)));
    pages.add(MemImage::fromMat(pattern(120, 160, CV_32F, 1, 0.2)));
    struct Case {
        const char* file;
        const Data& data;
    };
    // Nine cases cover BMP, TIFF with float pages, the platform's .tvl format, and every mesh and
    // cloud writer.
    const Case cases[] = {{"image.bmp", image}, {"mesh.ply", mesh},   {"mesh.obj", mesh},   {"mesh.stl", mesh},
                          {"mesh.off", mesh},   {"cloud.ply", cloud}, {"cloud.pcd", cloud}, {"image.tvl", image},
                          {"pages.tif", pages}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::ofstream(path(c.file)) << "old contents";
        std::string message;
        // 8192 bytes is below the size of every file in the cases, so each save runs into the
        // limit.
        withFileSizeLimit(8192, [&] { message = messageOf([&] { DataIO::save(c.data, path(c.file)); }); });
        // The message must be exactly the path plus the system's text for a write past the size
        // limit, with no library wording in between.
        EXPECT_EQ(message, fmt::format("Could not save {}: File too large", path(c.file)));
        EXPECT_EQ(fileContents(path(c.file)), "old contents");
        // Without the limit the same save succeeds and reads back whole.
        ASSERT_TRUE(DataIO::save(c.data, path(c.file)));
        EXPECT_NO_THROW(DataIO::load(path(c.file)));
    }
    for (const std::string& name : folderContents()) EXPECT_NE(name[0], '.') << "scratch left: " << name;
}

// Where the system takes more bytes of the file, its write failed for another reason: the
// library's failure or the damage found keeps its own words.
TEST_F(DataIOTest, LibraryWriteFailureKeepsItsReasonWhereTheDiskHasRoom) {
    const std::string file = path("written.obj");
    std::ofstream(file) << "v 0 0 0";
    // IOErrors are marked with a prefix, so the test can tell them apart from plain runtime errors
    // carrying the same text.
    auto reasonOf = [&](const std::function<bool()>& write, const std::function<void()>& check) {
        try {
            GeometryWriting::writeByLibrary(file, write, check);
        } catch (const IOError& e) {
            return "IOError " + std::string(e.what());
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("<written>");
    };
    // A library write that reports failure with disk room available gets a generic message asking
    // whether the disk is full.
    EXPECT_EQ(reasonOf([] { return false; }, [] {}), "the file could not be written whole; is the disk full?");
    // When the write succeeds but the check throws, the check's reason is kept word for word.
    EXPECT_EQ(reasonOf([] { return true; }, [] { throw std::runtime_error("the last line is cut off"); }),
              "the last line is cut off");
    // An IOError from the check passes through as an IOError, not as a plain runtime error.
    EXPECT_EQ(reasonOf([] { return true; }, [] { throw IOError("Could not read it"); }), "IOError Could not read it");
    EXPECT_EQ(reasonOf([] { return true; }, [] {}), "<written>");
    // Nothing to ask the system about: the library made no file.
    EXPECT_EQ(DataIO::refusedWrite(path("missing.obj")), "");
}

// Small pieces are gathered and large ones written directly: the file must hold them in the
// order given, across both kinds and past several requests to start writing to the disk;
// a save over a file that large still ends with only the new file in place.
TEST_F(DataIOTest, FileWriterKeepsPiecesInOrderAndLargeFilesAreReplaced) {
    const size_t mib = size_t(1) << 20;
    // The sizes mix tiny pieces, pieces around one MiB and large ones. They total 17 MiB + 14
    // bytes: 17 MiB from the MiB-sized terms and 3−3+1+5+7+0+1 = 14 bytes from the rest.
    const size_t sizes[] = {3, mib - 3, 1, mib + 5, 7, 0, 2 * mib, 13 * mib, 1};
    std::string expected;
    {
        DataIO::FileWriter file(path("pieces.bin"));
        for (size_t k = 0; k < std::size(sizes); ++k) {
            std::string piece(sizes[k], '\0');
            // Each byte depends on its offset in the file and on the piece index, so a lost,
            // repeated or misplaced piece changes the contents.
            for (size_t i = 0; i < piece.size(); ++i) piece[i] = char((expected.size() + i) * 7 + k);
            file.write(piece.data(), piece.size());
            expected += piece;
        }
        // The explicit close inside the scope comes before the file is read back.
        file.close();
    }
    ASSERT_GE(expected.size(), 16 * mib);
    // Comparing with == inside EXPECT_TRUE avoids printing 17 MiB of bytes if the test fails.
    EXPECT_TRUE(fileContents(path("pieces.bin")) == expected);

    // Replacing the large file with three bytes must leave only the new pieces.bin, with no
    // scratch file beside it.
    DataIO::writeFileAtomically(path("pieces.bin"), [](const std::string& scratch) {
        DataIO::writeBytes(scratch, "new", 3);
        return true;
    });
    EXPECT_EQ(fileContents(path("pieces.bin")), "new");
    EXPECT_EQ(folderContents(), std::vector<std::string>{"pieces.bin"});
    // FileWriter's constructor throws at once when the folder does not exist.
    EXPECT_THROW(DataIO::FileWriter(path("missing/pieces.bin")), std::runtime_error);
}

TEST_F(DataIOTest, TargetsThatAreNoRegularFileAreNotReplaced) {
    const PointCloud cloud({{0, 0, 0}, {1, 0, 0}}, {}, {});
    // The target is a FIFO; a save over it must refuse rather than replace it with a regular file.
    ASSERT_EQ(::mkfifo(path("pipe.ply").c_str(), 0600), 0);
    EXPECT_NE(messageOf([&] { DataIO::save(cloud, path("pipe.ply")); }).find("not a regular file"), std::string::npos);
    EXPECT_TRUE(fs::is_fifo(path("pipe.ply")));

    // The scratch name does not count against the target's: a name of 255 characters saves.
    const std::string longName = std::string(251, 'n') + ".ply";
    ASSERT_TRUE(DataIO::save(cloud, path(longName)));
    EXPECT_EQ(DataIO::load(path(longName)).extractFirst<PointCloud>()->size(), 2);
    EXPECT_EQ(folderContents(), (std::vector<std::string>{longName, "pipe.ply"}));
}

// Opening a FIFO waits for a writer: each load runs in a child process that an alarm ends, so
// that a regression fails here instead of hanging the suite.
TEST_F(DataIOTest, SpecialFilesAreNotReadAndSaySo) {
    // A folder named folder.png checks that a directory with an image extension is refused like
    // the FIFOs.
    ASSERT_EQ(::mkdir(path("folder.png").c_str(), 0700), 0);
    for (const char* name : {"pipe.ply", "pipe.tvl", "pipe.dat", "folder.png"}) {
        SCOPED_TRACE(name);
        // Names with stem "pipe" are created as FIFOs; folder.png already exists as a directory.
        if (fs::path(name).stem() == "pipe") {
            ASSERT_EQ(::mkfifo(path(name).c_str(), 0600), 0);
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(30);
            const std::string message = messageOf([&] { DataIO::load(path(name)); });
            ::_exit(message == fmt::format("Could not read {}: it is not a regular file", path(name)) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_FALSE(WIFSIGNALED(status)) << "the load was stopped by signal " << WTERMSIG(status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wrong or no IOError";
    }
}

// Files made by hand or by a careless program: refused with a reason that names the file,
// before a reader allocates what a header claims or trips over a face.
TEST_F(DataIOTest, HostileGeometryFilesAreRefused) {
    // binaryPly always writes four vertices, whatever count the header claims. Each face is
    // written as a one-byte vertex count followed by 32-bit indices.
    auto binaryPly = [](int claimedVertices, const std::vector<std::vector<int32_t>>& faces) {
        std::string text = fmt::format(
            "ply\nformat binary_little_endian 1.0\nelement vertex {}\nproperty float x\nproperty float y\n"
            "property float z\nelement face {}\nproperty list uchar int vertex_indices\nend_header\n",
            claimedVertices, faces.size());
        for (int v = 0; v < 4; ++v) {
            // The four vertices are (0,0,0), (1,0,0), (0,1,0) and (1,1,1).
            const float xyz[3] = {float(v % 2), float(v / 2), float(v == 3)};
            text.append(reinterpret_cast<const char*>(xyz), sizeof xyz);
        }
        for (const auto& face : faces) {
            text.push_back(char(face.size()));
            text.append(reinterpret_cast<const char*>(face.data()), face.size() * sizeof(int32_t));
        }
        return text;
    };
    // The header claims two billion points, while the binary case supplies only 24 bytes, which is
    // two points of three floats.
    const std::string pcdHeader =
        "VERSION .7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH 2000000000\nHEIGHT 1\n"
        "VIEWPOINT 0 0 0 1 0 0 0\nPOINTS 2000000000\n";
    std::string stl(80, ' ');
    const uint32_t claimedTriangles = 2000000000;
    // The binary STL header is 80 bytes, followed by the triangle count; only 100 bytes follow,
    // far fewer than the claimed triangles need.
    stl.append(reinterpret_cast<const char*>(&claimedTriangles), 4);
    std::string randomBytes;
    std::mt19937 random(5);
    // The 4000 seeded random bytes have an empty reason; since find("") always matches, only the
    // file name is checked for this case.
    for (int i = 0; i < 4000; ++i) randomBytes.push_back(char(random() & 0xff));
    const std::string obj = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nf 1 2 3\nf 2 4 3\n";

    struct Case {
        const char* file;
        std::string contents;
        const char* reason;
    };
    const Case cases[] = {
        {"empty-face.ply", binaryPly(4, {{0, 1, 2}, {}}), "face 1 has 0 vertices"},
        {"two-sided-face.ply", binaryPly(4, {{0, 1}}), "face 0 has 2 vertices"},
        {"index-outside.ply", binaryPly(4, {{0, 1, 9}}), "refers to vertex 9, but there are 4"},
        {"huge.ply", binaryPly(2000000000, {{0, 1, 2}}), "announces 2000000000 elements \"vertex\""},
        {"ascii-face.ply",
         "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
         "element face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n0\n",
         "face 0 has 0 vertices"},
        {"cut.ply", binaryPly(4, {{0, 1, 2}, {1, 3, 2}}).substr(0, 230), "ends early"},
        {"negative.off", "OFF\n-5 2 0\n0 0 0\n", "negative counts"},
        {"huge.off", "OFF\n2000000000 1 0\n0 0 0\n", "more than the file holds"},
        {"empty-face.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n0\n", "face 0 has 0 vertices"},
        {"huge.pcd", pcdHeader + "DATA binary\n" + std::string(24, '\0'), "announces 2000000000 points"},
        {"huge-ascii.pcd", pcdHeader + "DATA ascii\n0 0 0\n", "announces 2000000000 points"},
        {"huge.stl", stl + std::string(100, '\0'), "announces 2000000000 triangles"},
        {"random.obj", randomBytes, ""},
        {"cut.obj", obj.substr(0, obj.size() - 3), "line 6: a face has 2 vertices"},
        {"outside.obj", obj + "f 1 2 7\n", "refers to vertex 7, but 4 are defined"},
        {"text.obj", "# only a comment\nnothing here\n", "No geometry could be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::ofstream(path(c.file), std::ios::binary) << c.contents;
        const std::string message = messageOf([&] { DataIO::load(path(c.file)); });
        EXPECT_NE(message.find(path(c.file)), std::string::npos) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
}

TEST_F(DataIOTest, ObjPolygonsAreSplitIntoTriangles) {
    // A regular 1000-gon in the plane z = 0, a quad with texture coordinates and normals.
    std::ofstream polygon(path("polygon.obj"));
    // The 1000 vertices lie evenly on the unit circle, and a single face lists them all in order.
    for (int i = 0; i < 1000; ++i)
        polygon << fmt::format("v {} {} 0\n", std::cos(2 * M_PI * i / 1000), std::sin(2 * M_PI * i / 1000));
    polygon << "f";
    for (int i = 1; i <= 1000; ++i) polygon << ' ' << i;
    polygon << "\n";
    polygon.close();
    auto loaded = DataIO::load(path("polygon.obj")).extractFirst<Mesh>();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->numberOfVertices(), 1000);
    // A polygon of n vertices splits into n − 2 triangles, here 998.
    ASSERT_EQ(loaded->numberOfFaces(), 998);
    double area = 0;
    for (const Eigen::Vector3i& f : loaded->faces())
        area += 0.5 * (loaded->vertices()[size_t(f[1])] - loaded->vertices()[size_t(f[0])])
                          .cross(loaded->vertices()[size_t(f[2])] - loaded->vertices()[size_t(f[0])])
                          .z();
    // The signed z-areas add up to the regular 1000-gon's area, n/2 · sin(2π/n), only if the
    // triangles cover it exactly once with a consistent orientation.
    EXPECT_NEAR(area, 0.5 * 1000 * std::sin(2 * M_PI / 1000), 1e-9) << "the triangles cover the polygon once";

    std::ofstream(path("quad.obj")) << "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
                                       "vn 0 0 1\nf 1/1/1 2/2/1 3/3/1 4/4/1\n";
    auto quad = DataIO::load(path("quad.obj")).extractFirst<Mesh>();
    ASSERT_TRUE(quad);
    // The quad is split as a fan from its first corner: (0,1,2) and (0,2,3).
    EXPECT_EQ(quad->faces(), (std::vector<Eigen::Vector3i>{{0, 1, 2}, {0, 2, 3}}));
    ASSERT_TRUE(quad->hasTriangleUVs());
    // UVs are stored per triangle corner. Index 5 is the third corner of the second triangle,
    // vertex 3, whose texture coordinate is vt 4 = (0, 1).
    EXPECT_EQ(quad->triangleUVs()[5], Eigen::Vector2d(0, 1));
    ASSERT_TRUE(quad->hasVertexNormals());
    // Vertex 3 takes the shared normal vn 1 = (0, 0, 1) given in the face's third index field.
    EXPECT_EQ(quad->vertexNormals()[3], Eigen::Vector3d(0, 0, 1));
}
