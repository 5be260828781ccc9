#pragma once

#include "platform/data/Algorithm.h"
#include "platform/data/DataList.h"
#include "platform/data/ImageDescriptor.h"
#include "platform/data/MemImage.h"
#include "platform/data/SharedImageSet.h"

#include <gtest/gtest.h>

#include <memory>

namespace Tervalon::TestSupport {

/// `count` zero-filled 2-D images of one size and type.
inline std::unique_ptr<SharedImageSet> blankImageSet(int count, int channels, int pixelType, int width, int height) {
    auto set = std::make_unique<SharedImageSet>();
    for (int i = 0; i < count; ++i) set->add(MemImage::create(ImageDescriptor(pixelType, width, height, 1, channels)));
    return set;
}

/// One row of a table of inputs and whether an algorithm accepts them.
struct CompatibilityCase {
    DataList inputs;
    bool compatible;
};

/// Checks AlgorithmT::createCompatible on every row, and that it builds an algorithm
/// exactly when it accepts.
template <class AlgorithmT, size_t N>
void expectCompatibility(const CompatibilityCase (&cases)[N]) {
    for (size_t i = 0; i < N; ++i) {
        Algorithm* algorithm = nullptr;
        EXPECT_EQ(AlgorithmT::createCompatible(cases[i].inputs, &algorithm), cases[i].compatible) << "case " << i;
        EXPECT_EQ(algorithm != nullptr, cases[i].compatible) << "case " << i;
        delete algorithm;
    }
}

}  // namespace Tervalon::TestSupport
