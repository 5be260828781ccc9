// Binds platform/vision/features/FeatureMatchPruners.h: MatchPruner and the five pruners.
#include "vision/features/FeatureDetectionBindings.h"

#include "platform/bindings/Dedent.h"

#include <fmt/format.h>

#include <memory>
#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace Tervalon::VisionPython {

namespace {

using PyBridgeTools::dedent;

const char* const kPrunerDoc = "The pruning model removes correspondences which do not fulfill the pruning constraints.";
const char* const kInlierDoc =
    "specifies how far in pixels a correspondences allowed to be from the position predicted by the model to be "
    "counted as an inlier.";
const char* const kUseMaxDoc = "enables pruning based on max number of matches.";
const char* const kMaxNumberDoc =
    "max number of matches specifies the number of best matches to be kept when enabling `max_number_of_matches`.";
const char* const kUseScoreDoc = "enables pruning based on score threshold.";
const char* const kScoreDoc = "specifies the maximum match score when enabling `use_match_score_threshold`.";
const char* const kRotationDoc =
    "if True, the algorithm will consider rotation as a possible motion. Otherwise only translation (or also "
    "scaling) is considered.";
const char* const kScaleDoc =
    "if True, the algorithm will consider scale as a possible motion. Otherwise only translation (or also rotation) "
    "is considered.";
const char* const kFactorDoc =
    "the threshold factor is multiplied by the median of the motion statistics to obtain the threshold. The higher "
    "the value, the more matches are pruned.";

const char* const kHomographyTemplate = R"(
				The underlying assumption of this model is that all points lie on the same scene plane.

				Parameters:
					inlier_threshold: {})";

const char* const kFundamentalTemplate = R"(
				The underlying model is a general two view constraint. The scene must not consist only of a plane; in that case use the
				Homography model.

				Parameters:
					inlier_threshold: {})";

const char* const kAutomaticTemplate = R"(
				Automatically selects between Homography and Fundamental Matrix depending on the score computed for each
				model, and prunes with a corresponding selected pruner.

				Parameters:
					inlier_threshold: {})";

const char* const kScoreTemplate = R"(
				Prunes matches either by selecting N best matches or by removing the matches that have a score (distance) higher than the threshold,
				or both.
				The first flag enables the first option, the second flag the second one.
				The maximum number of matches is the number of best matches kept by the first option,
				and the score threshold is the maximum match score of the second.

				Parameters:
					use_max_number_of_matches: {}
					max_number_of_matches: {}
					use_match_score_threshold: {}
					match_score_threshold: {})";

const char* const kMotionTemplate = R"(
				Applies motion smoothness as a pruning criteria. Recommended to be used with lots of matches (~10k).

				Reference:
					Bian, JiaWang, Wen-Yan Lin, Yasuyuki Matsushita, Sai-Kit Yeung, Tan-Dat Nguyen, and Ming-Ming Cheng. "Gms: Grid-based motion statistics for fast, ultra-robust feature correspondence." In Proceedings of the IEEE conference on computer vision and pattern recognition, pp. 4181-4190. 2017.

				Parameters:
					consider_rotation: {}
					consider_scale: {}
					threshold_factor: {})";

template <class Pruner, class Class>
void bindModelPruner(Class& cls, const char* docTemplate) {
    const std::string doc = dedent(fmt::format(docTemplate, kInlierDoc), true);
    const Pruner d;
    cls.def(py::init([](double inlierThreshold) {
                auto pruner = std::make_shared<Pruner>();
                pruner->p_inlierThreshold = inlierThreshold;
                return pruner;
            }),
            "inlier_threshold"_a = d.p_inlierThreshold.value(), doc.c_str());
    defParameter(cls, "inlier_threshold", &Pruner::p_inlierThreshold, dedent(kInlierDoc, true));
    cls.def("__repr__", [](const Pruner& p) {
        return fmt::format("{}(inlier_threshold={})", p.name(), p.p_inlierThreshold.value());
    });
}

}  // namespace

void FeatureDetectionBindings::bindMatchPruners() {
    m_matchPruner.attr("__doc__") = dedent(kPrunerDoc, true);
    m_matchPruner.def_property_readonly(
        "name", [](const FeatureMatchPruner& pruner) { return pruner.name(); }, "Name of the Pruner.");

    bindModelPruner<HomographyMatchPruner>(m_homographyPruner, kHomographyTemplate);
    bindModelPruner<FundamentalMatrixMatchPruner>(m_fundamentalPruner, kFundamentalTemplate);
    bindModelPruner<AutomaticMatchPruner>(m_automaticPruner, kAutomaticTemplate);

    {
        const std::string doc =
            dedent(fmt::format(kScoreTemplate, kUseMaxDoc, kMaxNumberDoc, kUseScoreDoc, kScoreDoc), true);
        const MatchScorePruner d;
        m_matchScorePruner.def(py::init([](bool useMax, int maxNumber, bool useScore, double scoreThreshold) {
                                   auto pruner = std::make_shared<MatchScorePruner>();
                                   pruner->p_useMaxNumberOfMatches = useMax;
                                   pruner->p_maxNumberOfMatches = maxNumber;
                                   pruner->p_useMatchScoreThreshold = useScore;
                                   pruner->p_matchScoreThreshold = scoreThreshold;
                                   return pruner;
                               }),
                               "use_max_number_of_matches"_a = d.p_useMaxNumberOfMatches.value(),
                               "max_number_of_matches"_a = d.p_maxNumberOfMatches.value(),
                               "use_match_score_threshold"_a = d.p_useMatchScoreThreshold.value(),
                               "match_score_threshold"_a = d.p_matchScoreThreshold.value(), doc.c_str());
        using P = MatchScorePruner;
        defParameter(m_matchScorePruner, "use_max_number_of_matches", &P::p_useMaxNumberOfMatches,
                     dedent(kUseMaxDoc, true));
        defParameter(m_matchScorePruner, "max_number_of_matches", &P::p_maxNumberOfMatches,
                     dedent(kMaxNumberDoc, true));
        defParameter(m_matchScorePruner, "use_match_score_threshold", &P::p_useMatchScoreThreshold,
                     dedent(kUseScoreDoc, true));
        defParameter(m_matchScorePruner, "match_score_threshold", &P::p_matchScoreThreshold, dedent(kScoreDoc, true));
        m_matchScorePruner.def("__repr__", [](const P& p) {
            return fmt::format("{}(use_max_number_of_matches={}, use_score_threshold={})", p.name(),
                               p.p_useMaxNumberOfMatches.value(), p.p_useMatchScoreThreshold.value());
        });
    }

    {
        const std::string doc = dedent(fmt::format(kMotionTemplate, kRotationDoc, kScaleDoc, kFactorDoc), true);
        const GMSPruner d;
        m_gmsPruner.def(py::init([](bool considerRotation, bool considerScale, int thresholdFactor) {
                            auto pruner = std::make_shared<GMSPruner>();
                            pruner->p_considerRotation = considerRotation;
                            pruner->p_considerScale = considerScale;
                            pruner->p_thresholdFactor = thresholdFactor;
                            return pruner;
                        }),
                        "considerRotation"_a = d.p_considerRotation.value(),
                        "considerScale"_a = d.p_considerScale.value(),
                        "thresholdFactor"_a = d.p_thresholdFactor.value(), doc.c_str());
        defParameter(m_gmsPruner, "consider_rotation", &GMSPruner::p_considerRotation, dedent(kRotationDoc, true));
        defParameter(m_gmsPruner, "consider_scale", &GMSPruner::p_considerScale, dedent(kScaleDoc, true));
        defParameter(m_gmsPruner, "threshold_factor", &GMSPruner::p_thresholdFactor, dedent(kFactorDoc, true));
        m_gmsPruner.def("__repr__", [](const GMSPruner& p) {
            return fmt::format("{}(consider_rotation={}, consider_scale={}, factor={})", p.name(),
                               p.p_considerRotation.value(), p.p_considerScale.value(), p.p_thresholdFactor.value());
        });
    }
}

}  // namespace Tervalon::VisionPython
