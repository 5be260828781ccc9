#pragma once

#include "platform/core/Configurable.h"
#include "platform/core/ObservableParameter.h"
#include "platform/core/Signal.h"

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace Tervalon {

class Properties;

/// Description of one calibration target: a set of single markers or one board, selected by
/// the marker type. Board geometry (what markerPoints() returns and what the detection and
/// generation algorithms use) follows these conventions; lengths are in the target's unit
/// (millimetres by convention), x to the right, y downwards, z = 0 on the target:
///  - chessboard: `grid_size` counts inner corners (per row, per column); corner (c, r) at
///    (c * cell_size.x, r * cell_size.y), row by row as cv::findChessboardCorners orders them;
///  - ChArUco board: `grid_size` counts squares (x, y), `cell_size` is the square side; the
///    (x-1)*(y-1) chessboard corners, row by row, corner (c, r) at ((c+1), (r+1)) * cell_size;
///  - ArUco board: `grid_size` counts markers (x, y), `cell_size` is the marker side; marker
///    (c, r) has id starting_marker + r * x + c and its top-left corner at
///    (c, r) * (cell_size + marker_separation);
///  - AprilTag board: as the ArUco board with `marker_size` and ids r * x + c;
///  - circle board: `grid_size` counts circles (per row, rows); centre (c, r) at
///    (c, r) * circle_spacing on a symmetric grid, ((2c + r % 2), r) * circle_spacing on an
///    asymmetric one (OpenCV's layout);
///  - single markers: a square of the marker's size centred at the origin of its transform.
/// Square markers list their corners clockwise from the top-left one.
class MarkerConfiguration : public Configurable {
public:
    /// The kinds of target. A default-constructed configuration has no kind (-1) and is
    /// not valid until one is set.
    enum MarkerType {
        NONE = -1,
        ARUCO_MARKERS = 0,
        CHARUCO_BOARD = 1,
        CHESSBOARD = 2,
        ARUCO_BOARD = 3,
        CIRCLE_BOARD = 4,
        APRIL_TAGS = 5,
        APRIL_TAG_BOARD = 6,
        STAGS = 7
    };

    /// The published AprilTag families.
    enum class AprilTagFamily : int32_t {
        Tag16h5 = 0,
        Tag25h9 = 1,
        Tag36h10 = 2,
        Tag36h11 = 3,
        TagCircle21h7 = 4,
        TagCircle49h12 = 5,
        TagCustom48h12 = 6,
        TagStandard41h12 = 7,
        TagStandard52h13 = 8
    };

    /// Square-marker detector settings; field for field those of cv::aruco::DetectorParameters.
    struct DetectorParameters {
        enum CornerRefineMethod { NONE = 0, SUBPIXEL = 1, CONTOUR = 2, APRIL_TAG = 3 };

        int adaptive_thresh_win_size_min = 3;
        int adaptive_thresh_win_size_max = 23;
        int adaptive_thresh_win_size_step = 10;
        double adaptive_thresh_constant = 7.0;
        double min_marker_perimeter_rate = 0.03;
        double max_marker_perimeter_rate = 4.0;
        double polygonal_approx_accuracy_rate = 0.03;
        double min_corner_distance_rate = 0.05;
        int min_distance_to_border = 3;
        double min_marker_distance_rate = 0.05;
        int corner_refinement_method = SUBPIXEL;
        int corner_refinement_win_size = 5;
        int corner_refinement_max_iterations = 30;
        double corner_refinement_min_accuracy = 0.1;
        int marker_border_bits = 1;
        int perspective_remove_pixel_per_cell = 4;
        double perspective_remove_ignored_margin_per_cell = 0.13;
        double max_erroneous_bits_in_border_rate = 0.35;
        double min_otsu_std_dev = 5.0;
        double error_correction_rate = 0.6;
    };

    /// Blob-detector settings of circle boards; field for field those of
    /// cv::SimpleBlobDetector::Params.
    struct CircleBoardDetectorParameters {
        float threshold_step = 10.0f;
        float min_threshold = 50.0f;
        float max_threshold = 220.0f;
        size_t min_repeatability = 2;
        float min_dist_between_blobs = 10.0f;
        bool filter_by_color = true;
        uint8_t blob_color = 0;
        bool filterByArea = true;
        float min_area = 25.0f;
        float max_area = 5000.0f;
        bool filter_by_circularity = false;
        float min_circularity = 0.8f;
        float max_circularity = std::numeric_limits<float>::max();
        bool filter_by_inertia = true;
        float min_inertia_ratio = 0.1f;
        float max_inertia_ratio = std::numeric_limits<float>::max();
        bool filter_by_convexity = true;
        float min_convexity = 0.95f;
        float max_convexity = std::numeric_limits<float>::max();
    };

    struct ArucoMarkerInfo {
        int id = 0;
        int dictionary = 0;  ///< code of a predefined ArUco dictionary (cv::aruco::DICT_4X4_50 ...)
        double size = 30.0;
        Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
        DetectorParameters detectorParams;
        EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    };

    struct AprilTagInfo {
        int id = -1;
        AprilTagFamily family = AprilTagFamily::Tag36h11;
        double marker_size = 30.0;
        Eigen::Matrix4d transformation = Eigen::Matrix4d::Identity();
        EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    };

    struct STagInfo {
        /// The STag libraries, named by their minimum Hamming distance.
        enum class HD : int32_t { HD11 = 11, HD13 = 13, HD15 = 15, HD17 = 17, HD19 = 19, HD21 = 21, HD23 = 23 };

        int id = -1;
        HD library_hd = HD::HD15;
        double diameter = 30.0;  ///< side of the marker's outer square
        Eigen::Matrix4d transformation = Eigen::Matrix4d::Identity();
        EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    };

    /// One marker of an ArUco board laid out by hand: its id and its top-left corner.
    struct MarkerPlacement {
        int id = 0;
        double x = 0.0;
        double y = 0.0;
    };

    struct ArucoBoardInfo {
        int min_markers = 1;                         ///< fewest markers a board detection must contain
        std::vector<MarkerPlacement> custom_layout;  ///< replaces the regular grid when not empty
        std::vector<int> ignored_ids;                ///< grid markers left out (their cells stay empty)
        Eigen::Vector2i grid_size{9, 7};
        double cell_size = 30.0;
        double marker_separation = 5.0;
        int dictionary = 3;
        int starting_marker = 0;
        bool refine_detected = true;  ///< recover missed markers from the board layout
        DetectorParameters detector_params;

        /// Number of markers on the board (-1 when the grid is too large to count).
        int requestedMarkers() const;
        /// Id and top-left corner of every marker on the board, by id.
        std::vector<MarkerPlacement> layout() const;
    };

    struct CharucoBoardInfo {
        Eigen::Vector2i grid_size{9, 7};
        double cell_size = 30.0;
        double marker_size = 10.0;
        int dictionary = 0;
        int starting_marker = 0;
        int min_adjacent_markers = 2;
        bool refine_detected = true;  ///< recover missed markers from the board layout
        DetectorParameters detector_params;

        /// Number of markers on the board (the white squares; -1 when too large to count).
        int requestedMarkers() const;
    };

    struct ChessboardInfo {
        Eigen::Vector2i grid_size{9, 7};
        Eigen::Vector2d cell_size{30.0, 30.0};
        int corner_refinement_win_size = 5;
    };

    struct CircleBoardInfo {
        Eigen::Vector2i grid_size{9, 7};
        double circle_spacing = 20.0;
        bool symmetric_grid = true;  ///< false: OpenCV's asymmetric grid (Python name: `diameter`)
        CircleBoardDetectorParameters detector_params;
    };

    struct AprilTagBoardInfo {
        Eigen::Vector2i grid_size{9, 7};
        double marker_size = 30.0;
        double marker_separation = 5.0;
        AprilTagFamily family = AprilTagFamily::Tag36h11;
    };

    /// Emitted after any change of the configuration (setters, adders, configure, assignment).
    Signal signalConfigurationChanged;

    MarkerConfiguration();
    MarkerConfiguration(const MarkerConfiguration& other);
    /// Copies the other configuration; this one keeps its listeners and signals them when
    /// something changed.
    MarkerConfiguration& operator=(const MarkerConfiguration& other);
    ~MarkerConfiguration() override;

    /// Equal kind, parameters of every kind and marker lists (NaN never compares equal).
    bool operator==(const MarkerConfiguration& other) const;
    bool operator!=(const MarkerConfiguration& other) const { return !(*this == other); }

    /// The key of the kind of target in a configuration (the marker files' "markerType").
    static constexpr const char* kMarkerTypeKey = "markerType";

    /// Any number is stored; valid() refuses those that are not a MarkerType.
    void setMarkerType(int type);
    int markerType() const { return m_markerType; }

    void setChessboardParameters(const ChessboardInfo& info);
    void setCharucoBoardParameters(const CharucoBoardInfo& info);
    void setArucoBoardParameters(const ArucoBoardInfo& info);
    void setCircleBoardParameters(const CircleBoardInfo& info);
    void setAprilTagBoardParameters(const AprilTagBoardInfo& info);
    void addArucoMarker(const ArucoMarkerInfo& marker);
    void addAprilTag(const AprilTagInfo& tag);
    void addSTag(const STagInfo& tag);
    /// Removes the single markers of every kind.
    void clearMarkers();

    ChessboardInfo chessboardParameters() const { return m_chessboard; }
    CharucoBoardInfo CharucoBoardParameters() const { return m_charucoBoard; }
    ArucoBoardInfo ArucoBoardParameters() const { return m_arucoBoard; }
    CircleBoardInfo circleBoardParameters() const { return m_circleBoard; }
    AprilTagBoardInfo AprilTagBoardParameters() const { return m_aprilTagBoard; }
    std::vector<ArucoMarkerInfo> ArucoMarkers() const { return m_arucoMarkers; }
    std::vector<AprilTagInfo> AprilTags() const { return m_aprilTags; }
    std::vector<STagInfo> STags() const { return m_stags; }

    /// Whether a detection or generation can use the configuration: a known kind, ids
    /// inside their dictionary, lengths between kMinLength and kMaxLength, grids of at least two cells per
    /// side (one for marker grids) and at most kMaxGridCells cells, sane detector settings.
    /// When false and `reason` is given, it receives the first problem found.
    bool valid(std::string* reason = nullptr) const;
    /// The parameters the last configure() found but could not read, each as
    /// "<block>/<key>: cannot read '<text>'"; empty when everything present was read.
    const std::vector<std::string>& readProblems() const { return m_readProblems; }

    /// The 3-D points of the target in target coordinates (see the class comment):
    /// chessboard and ChArUco corners, circle centres, or four corners per marker (boards by
    /// id, single markers in list order). Empty for an unknown kind or an oversized grid.
    std::vector<Eigen::Vector3d> markerPoints() const;

    /// Writes "markerType" and the block of the current kind only.
    void configuration(Properties* properties) const override;
    /// Reads "markerType" and every block present; missing parameters keep their value, a
    /// marker list present in the tree replaces the held one. A value that cannot be read
    /// leaves the parameter unchanged and makes valid() false until the next configure().
    void configure(const Properties* properties) override;
    void configureDefaults() override;
    /// What keeps configure() from restoring from `properties` the configuration that
    /// configuration() wrote: a block that is no kind of target or no item of its list (it
    /// would be ignored), and a block or parameter of the selected kind that is missing (it
    /// would keep its old value; the writer writes them all). One note each, in tree order,
    /// naming its place ("missing parameter Chessboard/gridSize"); empty for every tree the
    /// writer makes. Without a readable marker type only the blocks that are no kind of target
    /// are noted. configure() itself takes partial trees, as settings handed over directly
    /// are; file readers check with this.
    static std::vector<std::string> damagedParts(const Properties& properties);

    /// Number of markers of a predefined ArUco dictionary (0 ... 16), else -1.
    static int arucoDictionarySize(int dictionary);
    /// Name of a predefined ArUco dictionary ("DICT_4X4_50"), empty for an unknown code.
    static std::string arucoDictionaryName(int dictionary);
    /// Number of tags of an AprilTag family, else -1.
    static int aprilTagFamilySize(AprilTagFamily family);
    static std::string aprilTagFamilyName(AprilTagFamily family);
    /// Number of markers of an STag library, else -1.
    static int stagLibrarySize(STagInfo::HD hd);

    /// Grids larger than this are refused: no real target has more cells, and the products
    /// of larger sizes can overflow.
    static constexpr int64_t kMaxGridCells = 1000000;
    /// Lengths (millimetres) outside these bounds are refused. OpenCV holds targets in
    /// float, and calibration and pose estimation stop converging, or converge to nonsense,
    /// some decades beyond them (cells below 1e-17 or above 1e15 mm); inside them a target
    /// calibrates as well at any scale.
    static constexpr double kMinLength = 1e-12;
    static constexpr double kMaxLength = 1e12;

private:
    void changed();

    int m_markerType = NONE;
    ChessboardInfo m_chessboard;
    CharucoBoardInfo m_charucoBoard;
    ArucoBoardInfo m_arucoBoard;
    CircleBoardInfo m_circleBoard;
    AprilTagBoardInfo m_aprilTagBoard;
    std::vector<ArucoMarkerInfo> m_arucoMarkers;
    std::vector<AprilTagInfo> m_aprilTags;
    std::vector<STagInfo> m_stags;
    /// Parameters configure() could not read; reported by valid().
    std::vector<std::string> m_readProblems;
};

bool operator==(const MarkerConfiguration::DetectorParameters& a, const MarkerConfiguration::DetectorParameters& b);
bool operator==(const MarkerConfiguration::CircleBoardDetectorParameters& a,
                const MarkerConfiguration::CircleBoardDetectorParameters& b);
bool operator==(const MarkerConfiguration::ArucoMarkerInfo& a, const MarkerConfiguration::ArucoMarkerInfo& b);
bool operator==(const MarkerConfiguration::AprilTagInfo& a, const MarkerConfiguration::AprilTagInfo& b);
bool operator==(const MarkerConfiguration::STagInfo& a, const MarkerConfiguration::STagInfo& b);
bool operator==(const MarkerConfiguration::MarkerPlacement& a, const MarkerConfiguration::MarkerPlacement& b);
bool operator==(const MarkerConfiguration::ArucoBoardInfo& a, const MarkerConfiguration::ArucoBoardInfo& b);
bool operator==(const MarkerConfiguration::CharucoBoardInfo& a, const MarkerConfiguration::CharucoBoardInfo& b);
bool operator==(const MarkerConfiguration::ChessboardInfo& a, const MarkerConfiguration::ChessboardInfo& b);
bool operator==(const MarkerConfiguration::CircleBoardInfo& a, const MarkerConfiguration::CircleBoardInfo& b);
bool operator==(const MarkerConfiguration::AprilTagBoardInfo& a, const MarkerConfiguration::AprilTagBoardInfo& b);

/// A marker configuration held as a setting of an algorithm. Besides being signalled on
/// assignment, the holder listens to the held configuration: after the first assignment
/// every change of the configuration is passed on as a change of the holder.
template <>
class ObservableParameter<MarkerConfiguration> : public SignalReceiver {
public:
    Signal signalValueChanged;

    ObservableParameter(MarkerConfiguration value = MarkerConfiguration()) : m_value(std::move(value)) {}
    ObservableParameter(const ObservableParameter& other) : SignalReceiver(), signalValueChanged(), m_value(other.m_value) {}
    ObservableParameter& operator=(const ObservableParameter& other) {
        if (&other != this) *this = other.m_value;
        return *this;
    }

    /// Always signals, whether or not the configuration changed.
    void operator=(const MarkerConfiguration& value) {
        {
            SignalBlocker blocker(signalValueChanged);
            m_value = value;
            if (!m_value.signalConfigurationChanged.isConnectedTo(this))
                m_value.signalConfigurationChanged
                    .connect(this, [this] { signalValueChanged.emitSignal(); })
                    .release();
        }
        signalValueChanged.emitSignal();
    }

    const MarkerConfiguration& value() const { return m_value; }
    operator const MarkerConfiguration&() const { return m_value; }
    const MarkerConfiguration* operator->() const { return &m_value; }
    MarkerConfiguration& valueRef() { return m_value; }

private:
    MarkerConfiguration m_value;
};

}  // namespace Tervalon
