#pragma once

#include "platform/core/Signal.h"

#include <Eigen/Core>

#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

namespace Tervalon {

namespace ObservableParameterDetail {

/// Whether assigning `next` over `current` is a change. Floating-point values differ when
/// they compare unordered or unequal: NaN over NaN is a change, -0.0 over 0.0 is not.
template <class S>
bool scalarDiffers(const S& current, const S& next) {
    if constexpr (std::is_floating_point_v<S>)
        return std::isunordered(current, next) || current != next;
    else
        return current != next;
}

template <class T>
bool differs(const T& current, const T& next) {
    if constexpr (std::is_base_of_v<Eigen::DenseBase<T>, T>) {
        if (current.rows() != next.rows() || current.cols() != next.cols()) return true;
        for (Eigen::Index c = 0; c < current.cols(); ++c)
            for (Eigen::Index r = 0; r < current.rows(); ++r)
                if (scalarDiffers(current(r, c), next(r, c))) return true;
        return false;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return current.size() != next.size() ||
               std::memcmp(current.data(), next.data(), current.size()) != 0;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return scalarDiffers(current, next);
    } else {
        return !(current == next);
    }
}

}  // namespace ObservableParameterDetail

/// A setting of an algorithm, settings object or data component together with the signal
/// its listeners watch. Assigning stores the value, then emits the signal once if the
/// value changed (see ObservableParameterDetail::differs). valueRef() writes silently.
/// Copying a holder copies the value; the copy has its own, unconnected signal.
template <class T>
class ObservableParameter {
public:
    Signal signalValueChanged;

    ObservableParameter(T value = T()) : m_value(std::move(value)) {}
    ObservableParameter(const ObservableParameter& other) : signalValueChanged(), m_value(other.m_value) {}
    /// Assigns the other holder's value by the assignment rule; the connections stay.
    ObservableParameter& operator=(const ObservableParameter& other) {
        if (&other != this) *this = other.m_value;
        return *this;
    }

    void operator=(const T& value) {
        if constexpr (std::is_same_v<T, std::string>) {
            if (&value == &m_value) return;  // its own string: nothing to copy, no change
        }
        const bool changed = ObservableParameterDetail::differs(m_value, value);
        m_value = value;
        if (changed) signalValueChanged.emitSignal();
    }

    /// For double holders: a single-precision value is widened first (0.1f holds
    /// 0.100000001490116...), then assigned as a double.
    template <class U = T, std::enable_if_t<std::is_same_v<U, double>, int> = 0>
    void assignFromFloat(float value) {
        *this = static_cast<double>(value);
    }

    const T& value() const { return m_value; }
    operator const T&() const { return m_value; }
    const T* operator->() const { return &m_value; }
    /// Direct access without a change signal (for bulk edits that emit once themselves).
    T& valueRef() { return m_value; }

private:
    T m_value;
};

}  // namespace Tervalon
