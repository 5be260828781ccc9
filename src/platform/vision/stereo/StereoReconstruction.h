#pragma once

#include "platform/core/Configurable.h"
#include "platform/core/ObservableParameter.h"

#include <opencv2/core.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace Tervalon {

class SharedImage;
class StereoImage;

/// A method that turns a rectified stereo pair into a disparity map.
///
/// A method is a configuration object: its parameters are public observable members,
/// written into a Properties block by configuration() and read back by configure(), so a
/// reconstruction run set up from that block works with exactly these settings. The
/// disparity it computes is in pixels (x_left - x_right), as 32-bit floats, one channel,
/// with NaN where no disparity was found.
///
/// Checking comes before any work: `checkInputs` names what is wrong with the settings or
/// the images (empty when nothing is); the compute operations throw std::invalid_argument
/// with that reason and never run OpenCV on settings it would reject or silently alter.
class StereoReconstruction : public Configurable {
public:
    ~StereoReconstruction() override;

    virtual std::string name() const = 0;

    /// Disparity of the pair's two halves; see compute(SharedImage&, SharedImage&).
    virtual std::unique_ptr<SharedImage> compute(StereoImage& pair);
    /// Disparity of a rectified pair of 2-D 8-bit images (1, 3 or 4 channels, equal sizes),
    /// as a new image of the left image's size.
    virtual std::unique_ptr<SharedImage> compute(SharedImage& left, SharedImage& right);

    /// Empty when the method can run on two images of this size and OpenCV type, else why not.
    virtual std::string checkInputs(const cv::Size& size, int type) const = 0;
    /// The disparity map of two images that passed checkInputs (CV_32FC1, NaN = none).
    virtual cv::Mat disparity(const cv::Mat& left, const cv::Mat& right) const = 0;
    /// The first and last disparity the method searches, when it searches a fixed range.
    virtual std::optional<std::pair<int, int>> disparityRange() const { return std::nullopt; }

protected:
    StereoReconstruction() = default;
    StereoReconstruction(const StereoReconstruction&) = default;
    StereoReconstruction& operator=(const StereoReconstruction&) = default;
};

namespace StereoReconstructionDetail {

/// The disparities a block matcher searches: num_disparities of them from min_disparity on.
template <class Matcher>
std::pair<int, int> searchedRange(const Matcher& m) {
    return std::make_pair(m.minDisparity.value(), m.minDisparity.value() + m.numDisparities.value() - 1);
}

/// The settings both block matchers have, in the order they are written.
template <class Matcher, class Visit>
void visitSharedParameters(Matcher& m, Visit& visit) {
    visit("blockSize", m.blockSize);
    visit("disp12MaxDiff", m.disp12MaxDiff);
    visit("minDisparity", m.minDisparity);
    visit("numDisparities", m.numDisparities);
    visit("speckleRange", m.speckleRange);
    visit("speckleWindowSize", m.speckleWindowSize);
    visit("preFilterCap", m.preFilterCap);
    visit("uniquenessRatio", m.uniquenessRatio);
}

}  // namespace StereoReconstructionDetail

/// Block matching with cv::StereoBM on grayscale images (colour images are converted).
///
/// `smaller_bock_size` is kept and configured, but OpenCV 4.6's block matcher reads its
/// smallerBlockSize setting nowhere: it has no effect on the result.
class StereoBlockMatchingReconstruction : public StereoReconstruction {
public:
    StereoBlockMatchingReconstruction() = default;
    StereoBlockMatchingReconstruction(const StereoBlockMatchingReconstruction&) = default;

    std::string name() const override { return "Stereo Block Matching"; }
    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    void configureDefaults() override;
    std::string checkInputs(const cv::Size& size, int type) const override;
    cv::Mat disparity(const cv::Mat& left, const cv::Mat& right) const override;
    std::optional<std::pair<int, int>> disparityRange() const override {
        return StereoReconstructionDetail::searchedRange(*this);
    }

    /// The parameters as (key, parameter) pairs, in the order configuration() writes them;
    /// the Python binding takes its keywords from the same list.
    template <class Self, class Visit>
    static void visitParameters(Self& self, Visit&& visit);

    /// Odd, 5 to 255, smaller than the image.
    ObservableParameter<int> blockSize{21};
    /// Negative: no left-right check.
    ObservableParameter<int> disp12MaxDiff{-1};
    ObservableParameter<int> minDisparity{0};
    /// Positive multiple of 16.
    ObservableParameter<int> numDisparities{64};
    ObservableParameter<int> speckleRange{0};
    ObservableParameter<int> speckleWindowSize{0};
    /// 1 to 63.
    ObservableParameter<int> preFilterCap{31};
    /// Odd, 5 to 255.
    ObservableParameter<int> preFilterSize{9};
    /// 0 normalised response, 1 x Sobel.
    ObservableParameter<int> preFilterType{1};
    ObservableParameter<int> smallerBockSize{0};
    ObservableParameter<int> textureThreshold{10};
    ObservableParameter<int> uniquenessRatio{15};
};

/// Semi-global block matching with cv::StereoSGBM on 8-bit grayscale or colour images.
///
/// `mode` takes the codes 0 (SGBM, 5 paths), 1 (full dynamic programming, 8 paths),
/// 2 (SGBM 3-way, parallel) and 4 (full dynamic programming, 4 paths), mapped to OpenCV's
/// MODE_SGBM, MODE_HH, MODE_SGBM_3WAY and MODE_HH4; OpenCV's own value for the last is 3,
/// and OpenCV silently runs plain SGBM for 4, so any other code is refused rather than
/// passed on. The full dynamic-programming modes keep a cost volume of
/// width x height x disparities x 2 bytes, refused above `kMaxFullDPBytes`.
class StereoSemiGlobalBlockMatchingReconstruction : public StereoReconstruction {
public:
    StereoSemiGlobalBlockMatchingReconstruction() = default;
    StereoSemiGlobalBlockMatchingReconstruction(const StereoSemiGlobalBlockMatchingReconstruction&) = default;

    static constexpr double kMaxFullDPBytes = 1024.0 * 1024.0 * 1024.0;

    std::string name() const override { return "Stereo Semi Global Block Matching"; }
    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    void configureDefaults() override;
    std::string checkInputs(const cv::Size& size, int type) const override;
    cv::Mat disparity(const cv::Mat& left, const cv::Mat& right) const override;
    std::optional<std::pair<int, int>> disparityRange() const override {
        return StereoReconstructionDetail::searchedRange(*this);
    }

    /// OpenCV's mode for one of the documented codes, -1 for any other.
    static int openCvMode(int mode);

    /// The parameters as (key, parameter) pairs, in the order configuration() writes them;
    /// the Python binding takes its keywords from the same list.
    template <class Self, class Visit>
    static void visitParameters(Self& self, Visit&& visit);

    /// Odd, at least 1.
    ObservableParameter<int> blockSize{5};
    ObservableParameter<int> disp12MaxDiff{1};
    ObservableParameter<int> minDisparity{0};
    /// Positive multiple of 16.
    ObservableParameter<int> numDisparities{64};
    ObservableParameter<int> speckleRange{2};
    ObservableParameter<int> speckleWindowSize{100};
    ObservableParameter<int> mode{0};
    /// Smoothness penalties; OpenCV's rule of thumb for 5 x 5 blocks on grayscale images.
    ObservableParameter<int> p1{200};
    ObservableParameter<int> p2{800};
    ObservableParameter<int> preFilterCap{63};
    ObservableParameter<int> uniquenessRatio{10};
};

template <class Self, class Visit>
void StereoBlockMatchingReconstruction::visitParameters(Self& self, Visit&& visit) {
    StereoReconstructionDetail::visitSharedParameters(self, visit);
    visit("preFilterSize", self.preFilterSize);
    visit("preFilterType", self.preFilterType);
    visit("smallerBockSize", self.smallerBockSize);
    visit("textureThreshold", self.textureThreshold);
}

template <class Self, class Visit>
void StereoSemiGlobalBlockMatchingReconstruction::visitParameters(Self& self, Visit&& visit) {
    StereoReconstructionDetail::visitSharedParameters(self, visit);
    visit("mode", self.mode);
    visit("P1", self.p1);
    visit("P2", self.p2);
}

/// CGI-Stereo, a learned matcher. Its configuration is complete, but no model weights are
/// available to this library: every run fails with that reason. No other method is run
/// in its place.
class StereoCGIReconstruction : public StereoReconstruction {
public:
    StereoCGIReconstruction() = default;
    std::string name() const override { return "Stereo CGI"; }
    /// Key "modelName": the weights file the method would load.
    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    std::string checkInputs(const cv::Size& size, int type) const override;
    cv::Mat disparity(const cv::Mat& left, const cv::Mat& right) const override;

    ObservableParameter<std::string> modelName{std::string("cgi_stereo.onnx")};
};

/// RAFT-Stereo, a learned matcher; like StereoCGIReconstruction, configured completely and
/// failing every run for want of model weights.
class StereoReconstructionRAFT : public StereoReconstruction {
public:
    StereoReconstructionRAFT() = default;
    std::string name() const override { return "Stereo RAFT"; }
    void configure(const Properties* properties) override;
    void configuration(Properties* properties) const override;
    void configureDefaults() override;
    std::string checkInputs(const cv::Size& size, int type) const override;
    cv::Mat disparity(const cv::Mat& left, const cv::Mat& right) const override;
    /// The settings as (key, parameter) pairs, in the order configuration() writes them; the
    /// Python binding takes its keywords from the same list.
    template <class Self, class Visit>
    static void visitParameters(Self& self, Visit&& visit);

    ObservableParameter<bool> initializeFromPreviousComputation{false};
    ObservableParameter<int> numRefinements{0};
    ObservableParameter<bool> resizeToDefaultResolution{true};
    ObservableParameter<bool> useSmallerModel{false};
};

template <class Self, class Visit>
void StereoReconstructionRAFT::visitParameters(Self& self, Visit&& visit) {
    visit("initializeFromPreviousComputation", self.initializeFromPreviousComputation);
    visit("numRefinements", self.numRefinements);
    visit("resizeToDefaultResolution", self.resizeToDefaultResolution);
    visit("useSmallerModel", self.useSmallerModel);
}

/// A default-constructed method of the given name() text; empty for an unknown name.
std::unique_ptr<StereoReconstruction> makeStereoReconstruction(const std::string& name);

}  // namespace Tervalon
