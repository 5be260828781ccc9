#pragma once

// Warnings about the caller's own input reach Python's warnings module as tervalon.InputWarning,
// where filters, -W error and pytest.warns see them; the platform only logs and collects them
// (Log::inputWarning), on whatever thread raised them.

#include "platform/core/Log.h"

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <vector>

namespace Tervalon::BaseBindings {

/// tervalon.InputWarning (made by the base package, which every extension imports first).
inline PyObject* inputWarningCategory() {
    static PyObject* const category =
        pybind11::object(pybind11::module_::import("tervalon._tervalon").attr("InputWarning")).release().ptr();
    return category;
}

/// Issues each text as tervalon.InputWarning from the Python code `stackLevel` frames up from
/// the binding (1: the code that called it). Needs the interpreter lock. Throws what a
/// warnings filter made of one (an error under -W error); the texts after it are not issued.
inline void issueInputWarnings(const std::vector<std::string>& messages, int stackLevel = 1) {
    for (const std::string& message : messages)
        if (PyErr_WarnEx(inputWarningCategory(), message.c_str(), stackLevel) < 0)
            throw pybind11::error_already_set();
}

/// Issues the warnings of a call that raises: its own exception goes on, so a warning that a
/// filter makes an error is dropped (the later ones are still issued).
inline void issueBesideError(const std::vector<std::string>& messages, int stackLevel) {
    for (const std::string& message : messages)
        if (PyErr_WarnEx(inputWarningCategory(), message.c_str(), stackLevel) < 0) PyErr_Clear();
}

/// Runs a binding's body, which may release the interpreter lock and work on several threads,
/// collecting the input warnings raised in it, and issues them on the calling thread once the
/// body has returned or thrown. A warning that a filter makes an error is raised in place of
/// the body's result, which is dropped; a body that threw keeps its own exception.
template <class Body>
auto withInputWarnings(Body&& body, int stackLevel = 1) -> decltype(body()) {
    Log::InputWarnings collected;
    auto issue = [&] { issueInputWarnings(collected.take(), stackLevel); };
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            issue();
        } else {
            decltype(body()) result = body();
            issue();
            return result;
        }
    } catch (...) {
        // Empty when the error is a warning made one just now.
        issueBesideError(collected.take(), stackLevel);
        throw;
    }
}

}  // namespace Tervalon::BaseBindings
