#pragma once

#include <exception>
#include <string>

namespace Tervalon {

/// The reason to give for an exception a library threw where we did not foresee one, in one
/// line: for OpenCV "OpenCV's <function> refused its input (<condition>)" instead of its
/// developer text (version, source path, line, error code, trailing newline), for Open3D
/// "Open3D's '<function>' refused its input (<message>)" instead of its coloured developer
/// text (terminal codes, signature, source path, line); "not enough
/// memory" for OpenCV's and the standard library's allocation failures and "a size too large
/// to allocate" for a length beyond a container's, "a thread could not be started (...)" for a
/// thread the system would not start;
/// other exceptions keep their message, cut to its first line.
std::string libraryFailure(const std::exception& error);

}  // namespace Tervalon
