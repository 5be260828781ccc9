// Runs the component-list registration inside an embedded interpreter against the real
// base package, for components that the Python-visible classes cannot stand in for.
#include "vision/module/ComponentListAccess.h"

#include "platform/data/PointCloud.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

namespace py = pybind11;
using namespace Tervalon;

namespace {

// Counts as a component but cannot be copied.
class UncloneableComponent : public DataComponentBase {
public:
    std::string id() const override { return "UncloneableComponent"; }
    // Returning null from clone is what makes add raise in the first test.
    std::unique_ptr<DataComponentBase> clone() const override { return nullptr; }
    void assign(const DataComponentBase&) override {}
    // Equality is identity, so no two instances compare equal.
    bool equals(const DataComponentBase& other) const override { return &other == this; }
};

class CopyableComponent : public DataComponent<CopyableComponent> {
public:
    std::string id() const override { return "CopyableComponent"; }
    // Equality goes by value alone, the only field.
    bool operator==(const CopyableComponent& other) const { return value == other.value; }
    int value = 0;
};

class ComponentListAccess : public ::testing::Test {
protected:
    // Runs once for the suite, after main has started the interpreter.
    static void SetUpTestSuite() {
        py::module_ scope = py::module_::import("tervalon");  // registers the base classes
        py::module_ main = py::module_::import("__main__");
        // Both classes are bound into __main__ with DataComponentBase as their base, which the
        // import above must already have registered.
        py::class_<UncloneableComponent, DataComponentBase>(main, "UncloneableComponent").def(py::init<>());
        py::class_<CopyableComponent, DataComponentBase>(main, "CopyableComponent")
            .def(py::init<>())
            .def_readwrite("value", &CopyableComponent::value);
        // Binding uncloneable before copyable fixes the order in which the overloads of add are
        // tried and listed in its docstring.
        VisionPython::bindComponentListAccess<UncloneableComponent>("uncloneable");
        VisionPython::bindComponentListAccess<CopyableComponent>("copyable");
    }
};

}  // namespace

TEST_F(ComponentListAccess, UncloneableComponentRaisesAndLeavesTheListUnchanged) {
    py::object cloud = py::module_::import("tervalon").attr("PointCloud")();
    py::object components = cloud.attr("components");
    try {
        // add clones its argument, and the null clone makes it raise RuntimeError.
        components.attr("add")(py::module_::import("__main__").attr("UncloneableComponent")());
        FAIL() << "add did not raise";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_RuntimeError));
        EXPECT_STREQ(py::str(e.value()).cast<std::string>().c_str(), "DataComponent could not be cloned.");
    }
    // The failed add leaves the list empty, and the accessor for an absent type yields None.
    EXPECT_EQ(py::len(components), 0u);
    EXPECT_TRUE(components.attr("uncloneable").is_none());
}

TEST_F(ComponentListAccess, OverloadsAreTriedInRegistrationOrder) {
    py::object main = py::module_::import("__main__");
    py::object cloud = py::module_::import("tervalon").attr("PointCloud")();
    py::object components = cloud.attr("components");

    py::object first = main.attr("CopyableComponent")();
    first.attr("value") = 1;
    // add stores a copy and returns the held copy, not first itself.
    py::object held = components.attr("add")(first);
    EXPECT_EQ(py::len(components), 1u);
    EXPECT_TRUE(py::isinstance(held, main.attr("CopyableComponent")));

    // A second add overwrites the held component and returns it, not the argument.
    py::object second = main.attr("CopyableComponent")();
    second.attr("value") = 2;
    py::object again = components.attr("add")(second);
    EXPECT_EQ(py::len(components), 1u);
    EXPECT_EQ(again.attr("value").cast<int>(), 2);
    EXPECT_EQ(components.attr("copyable").attr("value").cast<int>(), 2);
    again.attr("value") = 3;
    // held and again are the same held component, so setting again to 3 shows through held, while
    // second, the argument, keeps 2.
    EXPECT_EQ(held.attr("value").cast<int>(), 3);
    EXPECT_EQ(second.attr("value").cast<int>(), 2);

    const std::string doc = py::str(components.attr("add").attr("__doc__"));
    // Registration order shows in the docstring: the uncloneable overload is listed before the
    // copyable one.
    EXPECT_LT(doc.find("UncloneableComponent"), doc.find("CopyableComponent"));
    EXPECT_NE(doc.find("Adds a copy of the component to the component list and returns a reference to the copy."),
              std::string::npos);
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The interpreter starts after gtest parses its flags and lives until RUN_ALL_TESTS returns,
    // so it covers SetUpTestSuite and every test.
    py::scoped_interpreter interpreter;
    return RUN_ALL_TESTS();
}
