/*
 * Tests XML saving and loading in PropertiesIO. A sample tree covering every value kind, awkward
 * names and nested blocks is saved and loaded, and must compare equal. Malformed, binary, too
 * deeply nested or unreachable inputs must load as null. File saves go through a temporary file,
 * so the tests check that failed saves keep the old file and add no folder entries. Saves through
 * a symbolic link or a second hard link must change the file those names refer to. TemporaryFolder
 * gives each test its own directory and restores write permission before deleting it.
 */
#include "platform/core/Properties.h"
#include "platform/core/PropertiesIO.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

using namespace Tervalon;
namespace fs = std::filesystem;

namespace {

// Owns a uniquely named directory for one test and deletes it, with all contents, when it goes out
// of scope.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "tervalon-properties-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, which is why the pattern is a mutable
        // string.
        m_path = ::mkdtemp(pattern.data());
    }
    ~TemporaryFolder() {
        std::error_code ec;
        // One test makes the folder read-only, so owner permissions are added back first to let
        // remove_all delete the contents. Error codes keep the destructor from throwing.
        fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(m_path, ec);
    }
    std::string file(const std::string& name) const { return (m_path / name).string(); }
    const fs::path& path() const { return m_path; }
    // Counts direct entries only. Tests use it to show that a save left no temporary file behind.
    size_t entryCount() const { return size_t(std::distance(fs::directory_iterator(m_path), fs::directory_iterator())); }

private:
    fs::path m_path;
};

// Binary mode keeps line endings byte for byte.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of the statement.
    std::ofstream(path, std::ios::binary) << text;
}

// A tree with every feature the format has to carry.
Properties sampleTree() {
    Properties root("MarkerConfiguration");
    // An Enum with a values attribute checks that a refined type survives saving.
    root.setParam("markerType", 3);
    root.setParamType("markerType", Properties::Enum);
    root.setParamAttribute("markerType", "values", "ArUco ChArUco Chessboard");
    root.setParam("squareSize", 0.1);
    root.setParam("ratio", 1.0 / 3.0);
    root.setParam("refine", true);
    root.setParam("cameraMatrix", Eigen::Matrix3d(Eigen::Vector3d(800.5, 801.25, 1).asDiagonal()));
    root.setParam("imageSize", Eigen::Vector2i(640, 480));
    root.setParam("ids", std::vector<int>{7, 3, 11});
    root.setParam("names", std::vector<std::string>{"a b", "c\"d"});
    root.setParam("output", Filesystem::Path("/tmp/markers & boards/<1>.svg"));
    // Markup characters, a CDATA terminator, tabs, CR LF and padding blanks must all come back as
    // the exact characters.
    root.setParam("special", std::string("<tag attr=\"v\"> & 'quoted' ]]> \t tab\nnew line\r\ncrlf"));
    // Whitespace-only and empty values must neither be trimmed nor be confused with a missing key.
    root.setParam("blanks", std::string("   "));
    root.setParam("padded", std::string("  keep both ends  "));
    root.setParam("empty", std::string());
    // Non-ASCII bytes must pass through unchanged.
    root.setParam("utf8", std::string("Gr\xC3\xBC\xC3\x9F" "e \xE2\x86\x92 \xCE\xBC m"));
    // The key itself holds markup characters and quotes, so names need escaping as well.
    root.setParam("key with <odd> \"chars\"", 5);
    root.setParamAttribute("squareSize", "unit", "m");
    // The XML param element already uses name and type as its own attributes, and "with blank" and
    // "_leading" cannot appear as plain XML attribute names. Round-trip equality therefore
    // requires the writer to store these attributes some other way.
    root.setParamAttribute("squareSize", "name", "attribute called name");
    root.setParamAttribute("squareSize", "type", "attribute called type");
    root.setParamAttribute("squareSize", "with blank", "x");
    root.setParamAttribute("squareSize", "_leading", "y");
    root.setParamAttribute("squareSize", "note", "<&\"\n\t>");
    // The Unknown type code must round-trip as well.
    root.setParamText("untyped", "raw", Properties::Unknown);

    Properties* board = root.addSubProperties("Board");
    board->setParam("squares", Eigen::Vector2i(5, 7));
    board->addSubProperties("Marker")->setParam("id", 1);
    board->addSubProperties("Marker")->setParam("id", 2);
    // The empty block must still be written so that the Marker count stays at three.
    board->addSubProperties("Marker");  // empty block
    root.addSubProperties("Board")->setParam("squares", Eigen::Vector2i(3, 3));
    // A block name with markup characters holds a negative zero, which must keep its sign.
    root.addSubProperties("name with & and <")->setParam("x", -0.0);
    return root;
}

TEST(PropertiesIO, StringRoundTripKeepsEverything) {
    const Properties tree = sampleTree();
    // The comment text passed here is expected to appear verbatim in an XML comment.
    const std::string xml = PropertiesIO::saveToString(tree, PropertiesIO::Xml, "Written by a test, 2024-05-01 12:00:00");
    const std::unique_ptr<Properties> back = PropertiesIO::loadFromString(xml);
    ASSERT_NE(back, nullptr) << xml;
    EXPECT_EQ(*back, tree) << xml;

    double ratio = 0;
    ASSERT_TRUE(back->param("ratio", ratio));
    // Exact equality depends on the shortest round-trip formatting of doubles.
    EXPECT_EQ(ratio, 1.0 / 3.0);
    EXPECT_EQ(back->paramType("markerType"), Properties::Enum);
    EXPECT_EQ(back->paramAttribute("squareSize", "name"), std::optional<std::string>("attribute called name"));
    EXPECT_EQ(back->subPropertiesList("Board")[0]->subPropertiesList("Marker").size(), 3u);

    // The document is the agreed layout and stays readable as XML.
    const size_t comment = xml.find("<!--Written by a test, 2024-05-01 12:00:00-->");
    ASSERT_NE(comment, std::string::npos) << xml;
    EXPECT_LT(comment, xml.find("<propertyfile version=\"1.1\" name=\"MarkerConfiguration\">")) << xml;
    EXPECT_NE(xml.find("<param name=\"squareSize\" type=\"3\" unit=\"m\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<property name=\"Board\">"), std::string::npos);
}

// Saving replaces an existing file. The comment contains double dashes, which XML comments forbid,
// yet the file must still load.
TEST(PropertiesIO, FileRoundTripReplacesOldFile) {
    TemporaryFolder folder;
    const std::string path = folder.file("config.xml");
    writeFile(path, "old contents");
    const Properties tree = sampleTree();
    ASSERT_TRUE(PropertiesIO::saveToXML(tree, Filesystem::Path(path), 1, "comment -- with dashes -"));
    const std::unique_ptr<Properties> back = PropertiesIO::loadFromXML(Filesystem::Path(path));
    ASSERT_NE(back, nullptr) << readFile(path);
    EXPECT_EQ(*back, tree);
    EXPECT_EQ(folder.entryCount(), 1u);  // no temporary file left behind
}

// A hand-written document: version 1.0, no type attributes, CR LF line ends, a CDATA section, an
// unknown element to be skipped, and a typed value with padding.
TEST(PropertiesIO, HandWrittenDocumentsRead) {
    const std::unique_ptr<Properties> p = PropertiesIO::loadFromString(
        "<?xml version=\"1.0\"?>\n"
        "<!-- made by hand -->\n"
        "<propertyfile version=\"1.0\">\n"
        "  <param name=\"count\">12</param>\r\n"
        "  <param name=\"lines\">first\r\nsecond</param>\r\n"
        "  <param name=\"text\"><![CDATA[a <b> & c]]></param>\n"
        "  <futureElement/>\n"
        "  <property name=\"Sub\">\n"
        "    <param name=\"x\" type=\"3\">  2.5  </param>\n"
        "  </property>\n"
        "</propertyfile>\n");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->paramOrDefault("count", 0), 12);
    // Without a type attribute the parameter is stored as Unknown, yet it still reads as int.
    EXPECT_EQ(p->paramType("count"), Properties::Unknown);
    EXPECT_EQ(p->paramOrDefault("lines", std::string()), "first\nsecond");  // XML line-end rule
    EXPECT_EQ(p->paramOrDefault("text", std::string()), "a <b> & c");
    ASSERT_NE(p->subProperties("Sub"), nullptr);
    EXPECT_EQ(p->subProperties("Sub")->paramOrDefault("x", 0.0), 2.5);
}

// Each document fails for a different reason: empty input, text that is not XML, an unclosed root,
// a foreign root element, and a param without a name. The last entry is binary bytes built with an
// explicit length so the embedded NULs are kept.
TEST(PropertiesIO, GarbageGivesNull) {
    const std::string documents[] = {
        "",
        "not xml at all",
        "<propertyfile><param name=\"a\">1</param>",  // cut off
        "<other><param name=\"a\">1</param></other>",  // not a properties document
        "<propertyfile><param type=\"2\">1</param></propertyfile>",  // parameter without a name
        std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
    };
    for (const std::string& document : documents) {
        EXPECT_EQ(PropertiesIO::loadFromString(document), nullptr) << document;
    }

    TemporaryFolder folder;
    writeFile(folder.file("binary.xml"), documents[5]);
    // Loading from a file also gives null for binary content, a missing file, a directory and an
    // empty path.
    EXPECT_EQ(PropertiesIO::loadFromXML(Filesystem::Path(folder.file("binary.xml"))), nullptr);
    EXPECT_EQ(PropertiesIO::loadFromXML(Filesystem::Path(folder.file("missing.xml"))), nullptr);
    EXPECT_EQ(PropertiesIO::loadFromXML(Filesystem::Path(folder.path().string())), nullptr);  // a folder
    EXPECT_EQ(PropertiesIO::loadFromXML(Filesystem::Path("")), nullptr);
}

TEST(PropertiesIO, SaveIntoMissingFolderFails) {
    TemporaryFolder folder;
    // Each save fails without creating anything: the parent directory is missing, the path ends in
    // a slash, or the format code is 2.
    EXPECT_FALSE(PropertiesIO::saveToXML(sampleTree(), Filesystem::Path(folder.file("no/such/folder/a.xml"))));
    EXPECT_FALSE(PropertiesIO::saveToXML(sampleTree(), Filesystem::Path(folder.path().string() + "/")));
    EXPECT_FALSE(PropertiesIO::saveToXML(sampleTree(), Filesystem::Path(folder.file("a.xml")), 2));  // unknown format
    EXPECT_EQ(folder.entryCount(), 0u);
}

// A path with an embedded NUL must be refused as a whole. C file functions would stop at the NUL
// and reach file "a", which must stay intact and loadable.
TEST(PropertiesIO, NameWithNulByteReachesNoOtherFile) {
    TemporaryFolder folder;
    ASSERT_TRUE(PropertiesIO::saveToXML(sampleTree(), Filesystem::Path(folder.file("a"))));
    const std::string cut = folder.file("a") + std::string(1, '\0') + ".xml";
    EXPECT_FALSE(PropertiesIO::saveToXML(Properties(), Filesystem::Path(cut)));
    EXPECT_EQ(PropertiesIO::loadFromXML(Filesystem::Path(cut)), nullptr);
    auto kept = PropertiesIO::loadFromXML(Filesystem::Path(folder.file("a")));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(*kept, sampleTree());
}

TEST(PropertiesIO, SaveOntoFolderFailsAndLeavesNoTemporaryFile) {
    TemporaryFolder folder;
    // A directory occupies the target name, so the save fails and that directory stays the
    // folder's only entry.
    fs::create_directory(folder.path() / "taken.xml");
    EXPECT_FALSE(PropertiesIO::saveToXML(sampleTree(), Filesystem::Path(folder.file("taken.xml"))));
    EXPECT_EQ(folder.entryCount(), 1u);
}

TEST(PropertiesIO, SaveIntoReadOnlyFolderKeepsOldFile) {
    // The super-user ignores permission bits, so the expected failure could not happen.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop the super-user";
    TemporaryFolder folder;
    const std::string path = folder.file("config.xml");
    writeFile(path, "old contents");
    // Without write permission on the folder, neither a temporary file nor a replacement can be
    // created there.
    fs::permissions(folder.path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(PropertiesIO::saveToXML(sampleTree(), Filesystem::Path(path)));
    EXPECT_EQ(readFile(path), "old contents");
}

// The save renamed a new file onto the name given: a symbolic link became a file of its own
// and the file it named kept the old tree; a second name of the file kept the old tree too.
TEST(PropertiesIO, SaveWritesTheFileALinkOrSecondNameNames) {
    TemporaryFolder folder;
    const std::string real = folder.file("real.xml");
    writeFile(real, "old contents");
    // Each case makes a name that points at real.xml, either through a symbolic link or through a
    // hard link.
    struct Case {
        const char* name;
        void (*make)(const std::string& real, const std::string& name);
    };
    const Case cases[] = {
        {"link.xml", [](const std::string& to, const std::string& name) { fs::create_symlink(to, name); }},
        {"alias.xml", [](const std::string& to, const std::string& name) { fs::create_hard_link(to, name); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // real.xml is reset each round so the second case also starts from the old contents.
        writeFile(real, "old contents");
        const std::string name = folder.file(c.name);
        c.make(real, name);
        ASSERT_TRUE(PropertiesIO::saveToXML(sampleTree(), Filesystem::Path(name)));
        auto saved = PropertiesIO::loadFromXML(Filesystem::Path(real));
        ASSERT_NE(saved, nullptr);
        EXPECT_EQ(*saved, sampleTree());
        EXPECT_EQ(readFile(name), readFile(real));
        // Only the symbolic link case must still be a link after the save.
        EXPECT_EQ(fs::is_symlink(name), std::string(c.name) == "link.xml");
        // Removing the extra name leaves only real.xml, which the count after the loop checks.
        fs::remove(name);
    }
    EXPECT_EQ(folder.entryCount(), 1u);
}

// A write that fails half-way (here: the file-size limit, as a full disk would) must
// leave the previous file as it was and remove the partial temporary file.
TEST(PropertiesIO, FailedWriteKeepsOldFile) {
    TemporaryFolder folder;
    const std::string path = folder.file("config.xml");
    writeFile(path, "old contents");

    Properties big;
    big.setParam("payload", std::string(64 * 1024, 'x'));

    // The current file-size limit is saved so it can be put back after the test lowers it.
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which terminates the process by default. Ignoring
    // it turns the overflow into a failed write instead.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    // The 4096-byte limit is far below the 64 KiB payload, so the write fails partway through.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool saved = PropertiesIO::saveToXML(big, Filesystem::Path(path));
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(saved);
    EXPECT_EQ(readFile(path), "old contents");
    EXPECT_EQ(folder.entryCount(), 1u);
}

// Reading recurses once per level of blocks: a file nested thousands of levels deep must be
// refused like any other unreadable document, not overflow the stack.
TEST(PropertiesIO, DeeplyNestedDocumentsAreRefused) {
    // Builds depth nested blocks, each named b, with one int param at the bottom.
    auto nested = [](int depth) {
        std::string xml = "<propertyfile version=\"1.1\">";
        for (int level = 0; level < depth; ++level) xml += "<property name=\"b\">";
        xml += "<param name=\"x\" type=\"2\">1</param>";
        for (int level = 0; level < depth; ++level) xml += "</property>";
        return xml + "</propertyfile>";
    };
    // 64 levels load and 65 are refused, so 64 is the deepest nesting accepted.
    auto shallow = PropertiesIO::loadFromString(nested(64));
    ASSERT_NE(shallow, nullptr);
    const Properties* block = shallow.get();
    for (int level = 0; level < 64; ++level) block = block->subProperties("b");
    EXPECT_EQ(block->paramOrDefault("x", 0), 1);
    EXPECT_EQ(PropertiesIO::loadFromString(nested(65)), nullptr);

    TemporaryFolder folder;
    // 200000 levels in a file, far past that limit, must also give null.
    writeFile(folder.file("deep.xml"), nested(200000));
    EXPECT_EQ(PropertiesIO::loadFromXML(Filesystem::Path(folder.file("deep.xml"))), nullptr);
}

// The temporary file's name does not grow with the target's: a name of 255 characters saves.
TEST(PropertiesIO, LongestFileNameSaves) {
    TemporaryFolder folder;
    // 251 + 4 gives a 255-character name, the usual per-name limit. A temporary name made by
    // appending to it could not be created, so the save must succeed without that.
    const std::string path = folder.file(std::string(251, 'p') + ".xml");
    ASSERT_TRUE(PropertiesIO::saveToXML(sampleTree(), Filesystem::Path(path)));
    auto back = PropertiesIO::loadFromXML(Filesystem::Path(path));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(*back, sampleTree());
    EXPECT_EQ(folder.entryCount(), 1u);
}

}  // namespace
