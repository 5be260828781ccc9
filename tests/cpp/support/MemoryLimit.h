#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstddef>
#include <fstream>
#include <functional>
#include <string>

namespace TervalonTest {

/// Runs `action` while the process may map at most `margin` more bytes than it holds now, so
/// that an allocation inside it fails as on a machine out of memory. Call it in a child
/// process only (a death test): a library that cannot allocate may end the process.
inline void withMemoryMargin(size_t margin, const std::function<void()>& action) {
    size_t heldKiB = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) heldKiB = std::stoul(line.substr(7));
    ASSERT_GT(heldKiB, 0u);
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &previous), 0);
    rlimit limited = previous;
    limited.rlim_cur = rlim_t(heldKiB * 1024 + margin);
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &limited), 0);
    action();
    ::setrlimit(RLIMIT_AS, &previous);
}

}  // namespace TervalonTest
