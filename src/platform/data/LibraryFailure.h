#pragma once

#include <exception>
#include <new>
#include <stdexcept>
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

/// "1.28 GB": the size of an allocation that failed, in its message.
std::string gigabytesText(double bytes);

/// An allocation that failed, with a text that says what could not be allocated: the binding
/// layer raises MemoryError with it, where a bare std::bad_alloc said only "std::bad_alloc".
class OutOfMemory : public std::bad_alloc {
public:
    explicit OutOfMemory(const std::string& message) : m_message(message) {}
    const char* what() const noexcept override { return m_message.what(); }

private:
    std::runtime_error m_message;  // its copies share the text: copying cannot throw
};

/// "<context>: unable to allocate <size> for <purpose>", in the words of NumPy's MemoryError
/// and of our own array copies.
[[noreturn]] void throwOutOfMemory(const std::string& context, double bytes, const std::string& purpose);

/// Runs `allocate`, which makes room for `bytes` of `purpose`; throws OutOfMemory (see
/// throwOutOfMemory) when the memory runs out.
template <class Allocate>
void allocateFor(const std::string& context, double bytes, const std::string& purpose, Allocate&& allocate) {
    try {
        allocate();
    } catch (const std::bad_alloc&) {
        throwOutOfMemory(context, bytes, purpose);
    }
}

}  // namespace Tervalon
