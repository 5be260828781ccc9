/*
 * Tests the three exception types of Errors.h. Each kind must reach its own catch clause with a
 * nonempty message, each must also be a std::runtime_error, and what() must return the message it
 * was built with. A second test looks up the type-information symbols of the three classes in the
 * already loaded platform library through dlopen and dlsym.
 */
#include "platform/bindings/Errors.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <functional>

using namespace Tervalon::PyBridgeTools;

namespace {

// The lambda captures the pointer only, so message must outlive the returned function; string
// literals do.
template <class E>
std::function<void()> thrower(const char* message) {
    return [message] { throw E(message); };
}

TEST(Errors, EachKindIsCaughtByItsOwnHandlerWithItsMessage) {
    struct Case {
        std::function<void()> raise;
        const char* expectedKind;
    };
    const Case cases[] = {
        {thrower<AlgorithmExecutionError>("run failed"), "AlgorithmExecutionError"},
        {thrower<IOError>("Failed to load data from xml file. Path: a.xml"), "IOError"},
        {thrower<IncompatibleError>("model type 'x' is not supported"), "IncompatibleError"},
    };
    // Clauses are tried in order, so the recorded kind is the first clause that matches, and the
    // comparison fails if one type is caught by another's handler.
    for (const Case& c : cases) {
        std::string kind, message;
        try {
            c.raise();
        } catch (const AlgorithmExecutionError& e) {
            kind = "AlgorithmExecutionError", message = e.what();
        } catch (const IOError& e) {
            kind = "IOError", message = e.what();
        } catch (const IncompatibleError& e) {
            kind = "IncompatibleError", message = e.what();
        }
        EXPECT_EQ(kind, c.expectedKind);
        EXPECT_FALSE(message.empty());
        // Every kind also derives from std::runtime_error.
        EXPECT_THROW(c.raise(), std::runtime_error);
    }
    try {
        throw IOError("Failed to load data from xml file. Path: a.xml");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Failed to load data from xml file. Path: a.xml");
    }
}

// Extensions find the type information in the platform library: it must be exported
// there, or a translator in one extension would not catch what another one throws.
TEST(Errors, TypeInformationIsExported) {
    // Mangled names of the type-information objects of the three error classes.
    for (const char* symbol : {"_ZTIN8Tervalon13PyBridgeTools23AlgorithmExecutionErrorE",
                               "_ZTIN8Tervalon13PyBridgeTools7IOErrorE",
                               "_ZTIN8Tervalon13PyBridgeTools17IncompatibleErrorE"}) {
        // RTLD_NOLOAD returns a handle only if the library is already in the process, so this
        // asserts the test runs with it loaded and loads nothing new; dlclose releases the
        // reference that dlopen took.
        void* platform = ::dlopen("libtervalon_platform.so", RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(platform, nullptr);
        EXPECT_NE(::dlsym(platform, symbol), nullptr) << symbol;
        ::dlclose(platform);
    }
}

}  // namespace
