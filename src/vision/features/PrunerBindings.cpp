// Binds platform/vision/features/FeatureMatchPruners.h: MatchPruner and the five pruners.
#include "vision/features/FeatureDetectionBindings.h"

#include "platform/bindings/Dedent.h"
#include "vision/module/ParameterKeywords.h"

#include <fmt/format.h>

#include <memory>
#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace Tervalon::VisionPython {

namespace {

using PyBridgeTools::dedent;

// Becomes the MatchPruner docstring. The name property defined with it is inherited by the five
// pruner classes registered with MatchPruner as their base.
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

// Each of the three model templates holds one {}, filled from the single inlier_threshold keyword
// built in bindModelPruner.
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

// Four placeholders in the order of the MatchScorePruner keyword tuple in bindMatchPruners. Each
// flag comes just before the value it enables.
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

// Three placeholders, filled in order from the rotation, scale and threshold-factor keywords of
// the GMSPruner block.
const char* const kMotionTemplate = R"(
				Applies motion smoothness as a pruning criteria. Recommended to be used with lots of matches (~10k).

				Reference:
					Bian, JiaWang, Wen-Yan Lin, Yasuyuki Matsushita, Sai-Kit Yeung, Tan-Dat Nguyen, and Ming-Ming Cheng. "Gms: Grid-based motion statistics for fast, ultra-robust feature correspondence." In Proceedings of the IEEE conference on computer vision and pattern recognition, pp. 4181-4190. 2017.

				Parameters:
					consider_rotation: {}
					consider_scale: {}
					threshold_factor: {})";

// Binds one of the three model pruners, which share the inlier threshold. The keyword names
// Pruner's p_inlierThreshold. Both constructor and properties take ModelMatchPruner's parameter
// list instead of Pruner's own, so each model pruner class gets exactly this one property.
template <class Pruner, class Class>
void bindModelPruner(Class& cls, const char* docTemplate) {
    const auto keywords = std::make_tuple(keyword(&Pruner::p_inlierThreshold, kInlierDoc));
    defineParameterConstructor<Pruner>(cls, docTemplate, keywords, ParameterListOf<ModelMatchPruner>());
    defineParameterProperties<Pruner>(cls, keywords, ParameterListOf<ModelMatchPruner>());
    // The threshold is printed with plain {}, while the detector and matcher reprs use {:g} for
    // their floating values.
    cls.def("__repr__", [](const Pruner& p) {
        return fmt::format("{}(inlier_threshold={})", p.name(), p.p_inlierThreshold.value());
    });
}

}  // namespace

// Fills MatchPruner first, then the three model pruners through bindModelPruner, then
// MatchScorePruner and GMSPruner with their own keyword sets.
void FeatureDetectionBindings::bindMatchPruners() {
    m_matchPruner.attr("__doc__") = dedent(kPrunerDoc, true);
    // The property is read-only and returns pruner.name(). Each pruner repr starts with that same
    // name.
    m_matchPruner.def_property_readonly(
        "name", [](const FeatureMatchPruner& pruner) { return pruner.name(); }, "Name of the Pruner.");

    bindModelPruner<HomographyMatchPruner>(m_homographyPruner, kHomographyTemplate);
    bindModelPruner<FundamentalMatrixMatchPruner>(m_fundamentalPruner, kFundamentalTemplate);
    bindModelPruner<AutomaticMatchPruner>(m_automaticPruner, kAutomaticTemplate);

    {
        using P = MatchScorePruner;
        // This order fixes the order of the four template lines. The binding adds no check tying a
        // value to its flag, so a value can be given while its flag stays off.
        const auto keywords = std::make_tuple(keyword(&P::p_useMaxNumberOfMatches, kUseMaxDoc),
                                              keyword(&P::p_maxNumberOfMatches, kMaxNumberDoc),
                                              keyword(&P::p_useMatchScoreThreshold, kUseScoreDoc),
                                              keyword(&P::p_matchScoreThreshold, kScoreDoc));
        defineParameterConstructor<P>(m_matchScorePruner, kScoreTemplate, keywords, ParameterListOf<P>());
        defineParameterProperties<P>(m_matchScorePruner, keywords, ParameterListOf<P>());
        // Shows only the two switches. The count and score threshold are read through their
        // properties.
        m_matchScorePruner.def("__repr__", [](const P& p) {
            return fmt::format("{}(use_max_number_of_matches={}, use_score_threshold={})", p.name(),
                               p.p_useMaxNumberOfMatches.value(), p.p_useMatchScoreThreshold.value());
        });
    }

    {
        // The constructor's keywords are the configuration keys as written (camel case); the
        // properties have the snake-case names.
        using P = GMSPruner;
        const auto keywords = std::make_tuple(keyword(&P::p_considerRotation, kRotationDoc, kKeywordIsKey),
                                              keyword(&P::p_considerScale, kScaleDoc, kKeywordIsKey),
                                              keyword(&P::p_thresholdFactor, kFactorDoc, kKeywordIsKey));
        defineParameterConstructor<P>(m_gmsPruner, kMotionTemplate, keywords, ParameterListOf<P>());
        defineParameterProperties<P>(m_gmsPruner, keywords, ParameterListOf<P>());
        // The key factor= labels threshold_factor. These repr keys differ from the camel-case
        // constructor keywords.
        m_gmsPruner.def("__repr__", [](const P& p) {
            return fmt::format("{}(consider_rotation={}, consider_scale={}, factor={})", p.name(),
                               p.p_considerRotation.value(), p.p_considerScale.value(), p.p_thresholdFactor.value());
        });
    }
}

}  // namespace Tervalon::VisionPython
