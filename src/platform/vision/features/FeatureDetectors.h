#pragma once

#include "platform/core/Configurable.h"
#include "platform/core/ObservableParameter.h"
#include "platform/vision/features/Keypoint.h"
#include "platform/core/ParameterTable.h"

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <memory>
#include <string>
#include <vector>

namespace Tervalon {

class SharedImage;

/// Base of the keypoint detectors. A detector is a configuration (its parameters, written
/// to and read from Properties) and the detection itself. detect() only reads the detector,
/// so one detector may serve several images at once from different threads.
class FeatureDetector : public Configurable {
public:
    ~FeatureDetector() override;

    /// The key under which the detection pipeline selects this detector.
    virtual std::string name() const = 0;
    /// The keypoints of one 2-D image, strongest first, with their descriptors. Throws
    /// std::invalid_argument for an image it cannot read and std::runtime_error (or an
    /// OpenCV exception) when the detection fails.
    virtual std::vector<Keypoint> detect(const SharedImage& image) const;
    /// Empty when the parameters can be used, else the reason why not. The pipeline asks
    /// before it detects anything.
    virtual std::string parameterError() const { return {}; }
    /// Whether one detection already keeps several cores busy; the pipeline then runs a set
    /// of fewer images than cores on the few threads that keep memory
    /// (Parallel::forEachKeepingMemory), each keeping workingBytes() of it.
    virtual bool usesSeveralCores() const { return false; }
    /// About how many bytes one detection on an image of that size allocates and frees on
    /// every call (0: too little to matter).
    virtual size_t workingBytes(int width, int height) const {
        (void)width;
        (void)height;
        return 0;
    }

    /// One detection cut into parts that may run at once on different threads, so that a
    /// set of few images still keeps every core busy. Its keypoints are those detect() finds.
    class Parts {
    public:
        virtual ~Parts();
        /// Runs one part, 0 to partsOfDetection() - 1; each part runs once, in any order, on
        /// any thread.
        virtual void run(int part) = 0;
        /// The keypoints, strongest first, with their descriptors, once every part has run.
        virtual std::vector<Keypoint> result() = 0;
    };
    /// How many parts cut() cuts a detection into with the current parameters, the larger
    /// ones first; 0 when this detector detects whole images only.
    virtual int partsOfDetection() const { return 0; }
    /// The detection of `image` cut into parts (what they share, such as an image pyramid,
    /// is made here); null when partsOfDetection() is 0. Throws as detect() does.
    virtual std::unique_ptr<Parts> cut(const SharedImage& image) const;

protected:
    /// The detection on a grayscale 8-bit image.
    virtual std::vector<Keypoint> detectGray(const cv::Mat& gray) const = 0;
};

/// A detector whose sensitivity is one threshold. With `iterativelyAdaptThreshold`, the
/// image is divided into cells of `gridCellSize` pixels and the threshold is lowered by
/// `thresholdStep`, down to `minimumThreshold`, for as long as some cell holds no keypoint;
/// each lowering only adds keypoints in cells that were still empty. The result is the
/// `maxFeatures` strongest keypoints plus the strongest keypoint of every cell.
class FeatureDetectorWithAdaptiveThreshold : public FeatureDetector {
public:
    ~FeatureDetectorWithAdaptiveThreshold() override;

    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    /// The detector's own parameters as (key, parameter) pairs, in the order configuration()
    /// writes them; the Python binding takes its keywords from the same list.
    template <class Self, class Visit>
    static void visitParameters(Self& self, Visit&& visit);


    virtual bool setMaxFeatures(int maxFeatures) = 0;
    virtual int maxFeatures() const = 0;
    virtual void setThreshold(double threshold) = 0;
    virtual double threshold() const = 0;

    std::string parameterError() const override;

    /// Most lowerings of the threshold; a smaller step is widened so the loop stays bounded.
    static constexpr int kMaxAdaptiveIterations = 64;

    ObservableParameter<bool> p_iterativelyAdaptThreshold{false};
    ObservableParameter<int> p_gridCellSize{100};
    ObservableParameter<double> p_minimumThreshold{0.0};
    ObservableParameter<double> p_thresholdStep{1.0};

protected:
    std::vector<Keypoint> detectGray(const cv::Mat& gray) const override;
    /// Keypoints found at `threshold`, at most `maxCount`, without descriptors.
    virtual std::vector<cv::KeyPoint> detectAt(const cv::Mat& gray, double threshold, int maxCount) const = 0;
    /// Descriptors of the given keypoints; may drop keypoints it cannot describe.
    virtual void describe(const cv::Mat& gray, std::vector<cv::KeyPoint>& keypoints, cv::Mat& descriptors) const = 0;
    /// How many of the strongest keypoints the adaptive search keeps besides one per cell.
    virtual int selectionLimit() const { return maxFeatures(); }
    /// Keypoints at `threshold` with their descriptors in one pass.
    virtual void detectAndDescribe(const cv::Mat& gray, double threshold, int maxCount,
                                   std::vector<cv::KeyPoint>& keypoints, cv::Mat& descriptors) const;
    /// The thresholds the adaptive loop visits after the first one, strictly decreasing.
    std::vector<double> loweredThresholds() const;
};

/// ORB (FAST corners on an image pyramid, oriented BRIEF descriptors) on cv::ORB. Its
/// adaptive threshold is the FAST threshold.
class ORBFeatureDetector : public FeatureDetectorWithAdaptiveThreshold {
public:
    ORBFeatureDetector();
    ~ORBFeatureDetector() override;

    std::string name() const override { return "ORB"; }
    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    /// The detector's own parameters as (key, parameter) pairs, in the order configuration()
    /// writes them; the Python binding takes its keywords from the same list.
    template <class Self, class Visit>
    static void visitParameters(Self& self, Visit&& visit);

    std::string parameterError() const override;

    bool setMaxFeatures(int maxFeatures) override;
    int maxFeatures() const override { return p_maxFeatures; }
    void setThreshold(double threshold) override;
    double threshold() const override { return p_fastThreshold; }

    /// One part per pyramid level, unless the threshold adapts.
    int partsOfDetection() const override { return p_iterativelyAdaptThreshold ? 0 : p_numLevels.value(); }
    std::unique_ptr<Parts> cut(const SharedImage& image) const override;

    ObservableParameter<int> p_fastThreshold{20};
    ObservableParameter<int> p_edgeThreshold{31};
    ObservableParameter<int> p_firstLevel{0};
    ObservableParameter<int> p_maxFeatures{1000};
    ObservableParameter<int> p_numLevels{8};
    ObservableParameter<int> p_patchSize{31};
    ObservableParameter<double> p_scaleFactor{1.2};
    /// 0 Harris score, 1 FAST score (cv::ORB::ScoreType).
    ObservableParameter<int> p_scoreType{0};
    ObservableParameter<int> p_wtaK{2};

protected:
    std::vector<cv::KeyPoint> detectAt(const cv::Mat& gray, double threshold, int maxCount) const override;
    void describe(const cv::Mat& gray, std::vector<cv::KeyPoint>& keypoints, cv::Mat& descriptors) const override;
    void detectAndDescribe(const cv::Mat& gray, double threshold, int maxCount, std::vector<cv::KeyPoint>& keypoints,
                           cv::Mat& descriptors) const override;

private:
    /// The OpenCV detector for `gray`; throws std::invalid_argument when the image pyramid
    /// the settings ask for cannot be built from it.
    cv::Ptr<cv::Feature2D> create(const cv::Mat& gray, int fastThreshold, int maxCount) const;
};

/// SIFT on cv::SIFT (float descriptors of 128 elements). Its adaptive threshold is the
/// contrast threshold. `numFeatures` 0 keeps every keypoint, as in OpenCV.
class SIFTFeatureDetector : public FeatureDetectorWithAdaptiveThreshold {
public:
    SIFTFeatureDetector();
    ~SIFTFeatureDetector() override;

    std::string name() const override { return "SIFT"; }
    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    /// The detector's own parameters as (key, parameter) pairs, in the order configuration()
    /// writes them; the Python binding takes its keywords from the same list.
    template <class Self, class Visit>
    static void visitParameters(Self& self, Visit&& visit);

    std::string parameterError() const override;

    bool setMaxFeatures(int maxFeatures) override;
    int maxFeatures() const override { return p_numFeatures; }
    void setThreshold(double threshold) override { p_contrastThreshold = threshold; }
    double threshold() const override { return p_contrastThreshold; }

    ObservableParameter<double> p_contrastThreshold{0.04};
    ObservableParameter<int> p_numFeatures{1000};
    ObservableParameter<int> p_numOctaveLayers{3};
    ObservableParameter<double> p_edgeThreshold{10.0};
    ObservableParameter<double> p_sigma{1.6};

protected:
    std::vector<cv::KeyPoint> detectAt(const cv::Mat& gray, double threshold, int maxCount) const override;
    void describe(const cv::Mat& gray, std::vector<cv::KeyPoint>& keypoints, cv::Mat& descriptors) const override;
    void detectAndDescribe(const cv::Mat& gray, double threshold, int maxCount, std::vector<cv::KeyPoint>& keypoints,
                           cv::Mat& descriptors) const override;
    int selectionLimit() const override;
    bool usesSeveralCores() const override { return true; }
    size_t workingBytes(int width, int height) const override;
};

/// Shi-Tomasi (or Harris) corners on cv::goodFeaturesToTrack. Each corner is given an
/// orientation by its intensity centroid and an ORB descriptor steered by that angle, so
/// that corners can be matched across rotations.
class ShiTomasiFeatureDetector : public FeatureDetector {
public:
    ShiTomasiFeatureDetector();
    ~ShiTomasiFeatureDetector() override;

    std::string name() const override { return "ShiTomasi"; }
    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    /// The detector's own parameters as (key, parameter) pairs, in the order configuration()
    /// writes them; the Python binding takes its keywords from the same list.
    template <class Self, class Visit>
    static void visitParameters(Self& self, Visit&& visit);

    std::string parameterError() const override;

    ObservableParameter<int> p_numFeatures{1000};
    ObservableParameter<int> p_blockSize{3};
    ObservableParameter<int> p_gradientSize{3};
    ObservableParameter<double> p_qualityLevel{0.01};
    ObservableParameter<double> p_minDist{5.0};
    ObservableParameter<double> p_k{0.04};
    ObservableParameter<bool> p_useHarrisDetector{false};

protected:
    std::vector<Keypoint> detectGray(const cv::Mat& gray) const override;
};

/// RIDE, a learned detector and descriptor. Its parameters and configuration are complete,
/// but its model weights are not available here, so every detection fails with that reason.
class RIDEFeatureDetector : public FeatureDetector {
public:
    RIDEFeatureDetector();
    ~RIDEFeatureDetector() override;

    std::string name() const override { return "RIDE"; }
    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    /// The detector's own parameters as (key, parameter) pairs, in the order configuration()
    /// writes them; the Python binding takes its keywords from the same list.
    template <class Self, class Visit>
    static void visitParameters(Self& self, Visit&& visit);

    std::string parameterError() const override;

    ObservableParameter<int> p_maxFeatures{2000};
    ObservableParameter<bool> p_rotationInvariantize{false};
    ObservableParameter<bool> p_applyDenseNMS{true};
    ObservableParameter<int> p_nmsRadius{4};

protected:
    std::vector<Keypoint> detectGray(const cv::Mat& gray) const override;
};

template <class Self, class Visit>
void FeatureDetectorWithAdaptiveThreshold::visitParameters(Self& self, Visit&& visit) {
    visit("iterativelyAdaptThreshold", self.p_iterativelyAdaptThreshold);
    visit("gridCellSize", self.p_gridCellSize);
    visit("minimumThreshold", self.p_minimumThreshold);
    visit("thresholdStep", self.p_thresholdStep);
}

template <class Self, class Visit>
void ORBFeatureDetector::visitParameters(Self& self, Visit&& visit) {
    visit("fastThreshold", self.p_fastThreshold);
    visit("edgeThreshold", self.p_edgeThreshold);
    visit("firstLevel", self.p_firstLevel);
    visit("maxFeatures", self.p_maxFeatures);
    visit("numLevels", self.p_numLevels);
    visit("patchSize", self.p_patchSize);
    visit("scaleFactor", self.p_scaleFactor);
    visit("scoreType", self.p_scoreType);
    visit("wtaK", self.p_wtaK);
}

template <class Self, class Visit>
void SIFTFeatureDetector::visitParameters(Self& self, Visit&& visit) {
    visit("contrastThreshold", self.p_contrastThreshold);
    visit("numFeatures", self.p_numFeatures);
    visit("numOctaveLayers", self.p_numOctaveLayers);
    visit("edgeThreshold", self.p_edgeThreshold);
    visit("sigma", self.p_sigma);
}

template <class Self, class Visit>
void ShiTomasiFeatureDetector::visitParameters(Self& self, Visit&& visit) {
    visit("numFeatures", self.p_numFeatures);
    visit("blockSize", self.p_blockSize);
    visit("gradientSize", self.p_gradientSize);
    visit("qualityLevel", self.p_qualityLevel);
    visit("minDist", self.p_minDist);
    visit("k", self.p_k);
    visit("useHarrisDetector", self.p_useHarrisDetector);
}

template <class Self, class Visit>
void RIDEFeatureDetector::visitParameters(Self& self, Visit&& visit) {
    visit("maxFeatures", self.p_maxFeatures);
    visit("rotationInvariantize", self.p_rotationInvariantize);
    visit("applyDenseNMS", self.p_applyDenseNMS);
    visit("nmsRadius", self.p_nmsRadius);
}

/// The detector of that name ("ORB", "SIFT", "ShiTomasi", "RIDE"), or null.
std::unique_ptr<FeatureDetector> createFeatureDetector(const std::string& name);

}  // namespace Tervalon
