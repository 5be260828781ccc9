#pragma once

// Matrices handed to Python as C-ordered arrays. Header-only: tervalon.vision uses it too.
//
// pybind11 gives a returned Eigen matrix the order Eigen keeps it in, column-major, so every
// matrix came back Fortran-ordered, and cv2 refuses to write into such an array:
// cv2.calibrateCamera(..., result.intrinsic_matrix, result.distortion_vector,
// flags=cv2.CALIB_USE_INTRINSIC_GUESS) raised "Layout of the output array cameraMatrix is
// incompatible with cv::Mat". A row-major copy becomes a C-ordered array of the same values,
// and the signature shows the same matrix type. Vectors become 1-D arrays either way.

#include <Eigen/Core>

#include <map>
#include <type_traits>
#include <vector>

namespace Tervalon::BaseBindings {

/// The row-major form of a matrix type; vectors stay as they are.
template <class Matrix>
using RowMajorOf = std::conditional_t<
    Matrix::IsVectorAtCompileTime, Matrix,
    Eigen::Matrix<typename Matrix::Scalar, Matrix::RowsAtCompileTime, Matrix::ColsAtCompileTime, Eigen::RowMajor,
                  Matrix::MaxRowsAtCompileTime, Matrix::MaxColsAtCompileTime>>;

/// A copy of `matrix` that reaches Python as a C-ordered array.
template <class Derived>
RowMajorOf<typename Derived::PlainObject> rowMajor(const Eigen::MatrixBase<Derived>& matrix) {
    return matrix;
}

/// Copies of `matrices` that reach Python as a list of C-ordered arrays.
template <class Matrix, class Allocator>
std::vector<RowMajorOf<Matrix>> rowMajor(const std::vector<Matrix, Allocator>& matrices) {
    return {matrices.begin(), matrices.end()};
}

/// Copies of `matrices` that reach Python as a dict of C-ordered arrays.
template <class Key, class Matrix, class Compare, class Allocator>
std::map<Key, RowMajorOf<Matrix>, Compare> rowMajor(const std::map<Key, Matrix, Compare, Allocator>& matrices) {
    std::map<Key, RowMajorOf<Matrix>, Compare> copies;
    for (const auto& [key, matrix] : matrices) copies.emplace(key, matrix);
    return copies;
}

}  // namespace Tervalon::BaseBindings
