#include "platform/vision/depth/OnnxInputShape.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace Tervalon {

namespace {

// Field numbers of onnx.proto that lead from the model to its inputs' shapes.
constexpr uint64_t kModelGraph = 7;
constexpr uint64_t kGraphInitializer = 5;
constexpr uint64_t kGraphInput = 11;
constexpr uint64_t kTensorName = 8;
constexpr uint64_t kValueInfoName = 1;
constexpr uint64_t kValueInfoType = 2;
constexpr uint64_t kTypeTensor = 1;
constexpr uint64_t kTensorTypeShape = 2;
constexpr uint64_t kShapeDim = 1;
constexpr uint64_t kDimValue = 1;

/// One protobuf message's fields, in order. Every read is bounded by the message's end, so a
/// damaged file stops the walk instead of reading past it.
class Fields {
public:
    Fields(const unsigned char* begin, const unsigned char* end) : m_at(begin), m_end(end) {}

    /// Advances to the next field; false at the end or on malformed bytes.
    bool next() {
        if (m_at >= m_end) return false;
        uint64_t key = 0;
        if (!varint(key)) return fail();
        field = key >> 3;
        wireType = int(key & 7);
        switch (wireType) {
            case 0: return varint(value) || fail();
            case 1: return skip(8) || fail();
            case 5: return skip(4) || fail();
            case 2: {
                uint64_t length = 0;
                if (!varint(length) || length > uint64_t(m_end - m_at)) return fail();
                bytesBegin = m_at;
                bytesEnd = m_at + length;
                m_at = bytesEnd;
                return true;
            }
            default: return fail();  // groups (3, 4) are not used by ONNX
        }
    }

    bool malformed() const { return m_malformed; }
    Fields message() const { return {bytesBegin, bytesEnd}; }
    std::string text() const { return {reinterpret_cast<const char*>(bytesBegin), size_t(bytesEnd - bytesBegin)}; }

    uint64_t field = 0;
    int wireType = 0;
    uint64_t value = 0;
    const unsigned char* bytesBegin = nullptr;
    const unsigned char* bytesEnd = nullptr;

private:
    bool varint(uint64_t& result) {
        result = 0;
        for (int shift = 0; shift < 64 && m_at < m_end; shift += 7) {
            const unsigned char byte = *m_at++;
            result |= uint64_t(byte & 0x7f) << shift;
            if (!(byte & 0x80)) return true;
        }
        return false;
    }
    bool skip(size_t count) {
        if (size_t(m_end - m_at) < count) return false;
        m_at += count;
        return true;
    }
    bool fail() {
        m_malformed = true;
        m_at = m_end;
        return false;
    }

    const unsigned char* m_at;
    const unsigned char* m_end;
    bool m_malformed = false;
};

/// The shape of one ValueInfoProto; `known` is false when it declares none.
std::vector<int64_t> valueInfoShape(Fields info, std::string& name, bool& known) {
    std::vector<int64_t> shape;
    known = false;
    while (info.next()) {
        if (info.wireType != 2) continue;
        if (info.field == kValueInfoName) name = info.text();
        if (info.field != kValueInfoType) continue;
        Fields type = info.message();
        while (type.next()) {
            if (type.field != kTypeTensor || type.wireType != 2) continue;
            Fields tensor = type.message();
            while (tensor.next()) {
                if (tensor.field != kTensorTypeShape || tensor.wireType != 2) continue;
                known = true;
                Fields dims = tensor.message();
                while (dims.next()) {
                    if (dims.field != kShapeDim || dims.wireType != 2) continue;
                    int64_t size = -1;
                    Fields dim = dims.message();
                    while (dim.next())
                        if (dim.field == kDimValue && dim.wireType == 0 && int64_t(dim.value) > 0)
                            size = int64_t(dim.value);
                    shape.push_back(size);
                }
            }
        }
    }
    return shape;
}

}  // namespace

std::vector<int64_t> onnxInputShape(const unsigned char* bytes, size_t size) {
    Fields model(bytes, bytes + size);
    while (model.next()) {
        if (model.field != kModelGraph || model.wireType != 2) continue;
        // Older exports list the weights among the inputs too: the image is the first input
        // that no initializer names.
        std::set<std::string> initializers;
        Fields graph = model.message();
        while (graph.next()) {
            if (graph.field != kGraphInitializer || graph.wireType != 2) continue;
            Fields tensor = graph.message();
            while (tensor.next())
                if (tensor.field == kTensorName && tensor.wireType == 2) initializers.insert(tensor.text());
        }
        graph = model.message();
        while (graph.next()) {
            if (graph.field != kGraphInput || graph.wireType != 2) continue;
            std::string name;
            bool known = false;
            std::vector<int64_t> shape = valueInfoShape(graph.message(), name, known);
            if (initializers.count(name)) continue;
            return known ? shape : std::vector<int64_t>{};
        }
        return {};
    }
    return {};
}

std::vector<int64_t> onnxInputShape(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return {};
    struct stat status {};
    std::vector<int64_t> shape;
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        // Mapped, not read: the weights make up most of the file and are never touched.
        void* mapped = ::mmap(nullptr, size_t(status.st_size), PROT_READ, MAP_PRIVATE, descriptor, 0);
        if (mapped != MAP_FAILED) {
            shape = onnxInputShape(static_cast<const unsigned char*>(mapped), size_t(status.st_size));
            ::munmap(mapped, size_t(status.st_size));
        }
    }
    ::close(descriptor);
    return shape;
}

}  // namespace Tervalon
