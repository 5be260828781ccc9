#pragma once

namespace Tervalon::Utils {

/// Base of classes whose objects have identity: neither copyable nor assignable.
class NotCopyable {
public:
    NotCopyable(const NotCopyable&) = delete;
    NotCopyable& operator=(const NotCopyable&) = delete;

protected:
    NotCopyable() = default;
    ~NotCopyable() = default;
};

}  // namespace Tervalon::Utils
