/*
 * Checks DataComponentList, the component list each Data object owns: how addComponent appends or
 * replaces components, finds them by exact type, removes them and copies them when the owner is
 * cloned. The fixture builds an Owner and connects to signalComponentsChanged to count change
 * signals. It also resets a global counter that Counted raises on every construction, copies
 * included, and lowers on destruction, so tests see exactly which components were freed.
 */
#include "platform/data/Data.h"
#include "platform/data/DataComponent.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace Tervalon;

namespace {

// Number of live Counted objects; reset only in the fixture's SetUp.
int g_liveComponents = 0;

// Counts its instances so a test sees which components were destroyed.
struct Counted {
    Counted() { ++g_liveComponents; }
    // A copy is a new object, so copies made by clone are counted too.
    Counted(const Counted&) { ++g_liveComponents; }
    // Assignment creates nothing, so it leaves the count unchanged.
    Counted& operator=(const Counted&) = default;
    ~Counted() { --g_liveComponents; }
};

struct CalibrationComponent : DataComponent<CalibrationComponent>, Counted {
    explicit CalibrationComponent(double focal = 0) : focal(focal) {}
    std::string id() const override { return "CalibrationComponent"; }
    // Two of these compare equal when their focal values are equal, which the equals test relies
    // on.
    bool operator==(const CalibrationComponent& o) const { return focal == o.focal; }
    double focal;
};

struct DerivedCalibration : CalibrationComponent {
    using CalibrationComponent::CalibrationComponent;
    // Builds the copy as a DerivedCalibration, so a clone keeps the exact dynamic type that
    // matching and equals go by.
    std::unique_ptr<DataComponentBase> clone() const override { return std::make_unique<DerivedCalibration>(*this); }
};

struct ParentAwareComponent : DataComponent<ParentAwareComponent>, DataComponentWithParentInterface {
    std::string id() const override { return "ParentAwareComponent"; }
    // Records the parent and counts calls, so tests see that adding sets the parent once and that
    // cloning points the copy at the new owner.
    void setParent(Data* data) override {
        parent = data;
        ++setParentCalls;
    }
    bool operator==(const ParentAwareComponent&) const { return true; }
    Data* parent = nullptr;
    int setParentCalls = 0;
};

// Stands for the one C++ type behind every component class defined in Python: only the
// id tells two such components apart.
struct PyDataComponent : DataComponentBase, Counted {
    PyDataComponent(std::string id, int value) : m_id(std::move(id)), value(value) {}
    std::string id() const override { return m_id; }
    std::unique_ptr<DataComponentBase> clone() const override { return std::make_unique<PyDataComponent>(*this); }
    // Expects other to be a PyDataComponent; only value is copied and the id stays.
    void assign(const DataComponentBase& other) override {
        value = static_cast<const PyDataComponent&>(other).value;
    }
    // Equal only to another PyDataComponent with the same id and value; dynamic_cast gives null
    // for any other type.
    bool equals(const DataComponentBase& other) const override {
        auto* o = dynamic_cast<const PyDataComponent*>(&other);
        return o && o->m_id == m_id && o->value == value;
    }
    std::string m_id;
    int value;
};

struct Owner : Data {
    Kind kind() const override { return UNKNOWN; }
    // Copy-constructs an Owner, so cloning goes through Data's copy, which the clone test expects
    // to copy the components.
    std::unique_ptr<Data> cloneData() const override { return std::make_unique<Owner>(*this); }
};

class ComponentListTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_liveComponents = 0;
        // Counts every emission for the rest of the test.
        list().signalComponentsChanged.connect([this] { ++signals; });
    }
    // The list lives inside owner, so components added here get &owner as their parent.
    DataComponentList& list() { return owner.components(); }

    Owner owner;
    int signals = 0;
};

}  // namespace

TEST_F(ComponentListTest, EmptyArgumentGivesNullAndChangesNothing) {
    // A null argument returns null without adding anything or signalling.
    EXPECT_EQ(list().addComponent(nullptr), nullptr);
    EXPECT_EQ(list().size(), 0);
    EXPECT_EQ(signals, 0);
}

TEST_F(ComponentListTest, NewComponentIsAppendedWithParentAndOneSignal) {
    list().addComponent(std::make_unique<CalibrationComponent>(1.0));
    auto aware = std::make_unique<ParentAwareComponent>();
    ParentAwareComponent* raw = aware.get();
    // addComponent returns the pointer it now holds, here the very object that was passed in.
    DataComponentBase* returned = list().addComponent(std::move(aware));

    EXPECT_EQ(returned, raw);
    ASSERT_EQ(list().size(), 2);
    EXPECT_EQ(list().get(1), raw);
    EXPECT_EQ(raw->parent, &owner);
    EXPECT_EQ(raw->setParentCalls, 1);
    // One signal per added component: two adds, two signals.
    EXPECT_EQ(signals, 2);
}

TEST_F(ComponentListTest, SameTypeIsAssignedToTheHeldComponent) {
    DataComponentBase* held = list().addComponent(std::make_unique<CalibrationComponent>(1.0));
    // Reset so only the second add's signals are counted.
    signals = 0;
    DataComponentBase* returned = list().addComponent(std::make_unique<CalibrationComponent>(2.5));

    EXPECT_EQ(returned, held);
    EXPECT_EQ(list().size(), 1);
    EXPECT_EQ(static_cast<CalibrationComponent*>(held)->focal, 2.5);
    // No signal, because replacing contents does not change which components the list holds.
    EXPECT_EQ(signals, 0);
    EXPECT_EQ(g_liveComponents, 1) << "the new component must be destroyed";
}

TEST_F(ComponentListTest, DerivedTypeIsADifferentKindOfComponent) {
    list().addComponent(std::make_unique<CalibrationComponent>(1.0));
    DataComponentBase* derived = list().addComponent(std::make_unique<DerivedCalibration>(2.0));

    EXPECT_EQ(list().size(), 2) << "matching is by exact dynamic type";
    EXPECT_EQ(list().findComponent<CalibrationComponent>()->focal, 1.0);
    EXPECT_EQ(list().findComponent<DerivedCalibration>(), derived);
    const DataComponentList& constList = list();
    // The const overload finds the same object.
    EXPECT_EQ(constList.findComponent<DerivedCalibration>(), derived);
}

TEST_F(ComponentListTest, FindComponentIgnoresSubclassesOfTheRequestedType) {
    list().addComponent(std::make_unique<DerivedCalibration>(2.0));
    // A DerivedCalibration is not returned for CalibrationComponent even though it is one, and an
    // absent type gives null.
    EXPECT_EQ(list().findComponent<CalibrationComponent>(), nullptr);
    EXPECT_EQ(list().findComponent<ParentAwareComponent>(), nullptr);
}

TEST_F(ComponentListTest, PythonComponentsMatchById) {
    DataComponentBase* a = list().addComponent(std::make_unique<PyDataComponent>("Labels", 1));
    DataComponentBase* b = list().addComponent(std::make_unique<PyDataComponent>("Notes", 2));
    EXPECT_NE(a, b);
    EXPECT_EQ(list().size(), 2);
    EXPECT_EQ(signals, 2);

    // Same id as b, so 7 is assigned into b and the new object is destroyed. That leaves two live
    // components and sends no signal.
    DataComponentBase* again = list().addComponent(std::make_unique<PyDataComponent>("Notes", 7));
    EXPECT_EQ(again, b);
    EXPECT_EQ(static_cast<PyDataComponent*>(b)->value, 7);
    EXPECT_EQ(static_cast<PyDataComponent*>(a)->value, 1);
    EXPECT_EQ(list().size(), 2);
    EXPECT_EQ(signals, 2);
    EXPECT_EQ(g_liveComponents, 2);
}

TEST_F(ComponentListTest, ClonedDataOwnsCopiesOfItsComponents) {
    list().addComponent(std::make_unique<CalibrationComponent>(3.0));
    list().addComponent(std::make_unique<ParentAwareComponent>());
    std::unique_ptr<Data> copy = owner.cloneData();

    ASSERT_EQ(copy->components().size(), 2);
    // The copy's list reports the copy as its owner, not the original owner.
    EXPECT_EQ(copy->components().owner(), copy.get());
    auto* copiedCalibration = copy->components().findComponent<CalibrationComponent>();
    // A distinct object carrying the same focal, so the copy is deep.
    EXPECT_NE(copiedCalibration, list().findComponent<CalibrationComponent>());
    EXPECT_EQ(copiedCalibration->focal, 3.0);
    // The copied component's parent is the copy, while the original component still points at
    // owner.
    EXPECT_EQ(copy->components().findComponent<ParentAwareComponent>()->parent, copy.get());
    EXPECT_EQ(list().findComponent<ParentAwareComponent>()->parent, &owner);
}

TEST_F(ComponentListTest, RemoveDestroysAndSignals) {
    DataComponentBase* held = list().addComponent(std::make_unique<CalibrationComponent>(1.0));
    signals = 0;
    // A component never added; remove must refuse it and send no signal.
    CalibrationComponent stranger;
    EXPECT_FALSE(list().remove(&stranger));
    EXPECT_EQ(signals, 0);
    EXPECT_TRUE(list().remove(held));
    EXPECT_EQ(list().size(), 0);
    EXPECT_EQ(signals, 1);
    EXPECT_EQ(g_liveComponents, 1) << "only the stack object is left";
}

TEST(DataComponent, EqualsComparesContentsAndExactType) {
    CalibrationComponent a(1.0), b(1.0), c(2.0);
    DerivedCalibration derived(1.0);
    EXPECT_TRUE(a.equals(b));
    EXPECT_FALSE(a.equals(c));
    // Same focal but another exact type, so not equal.
    EXPECT_FALSE(a.equals(derived));
    auto copy = c.clone();
    // A clone compares equal to its source.
    EXPECT_TRUE(copy->equals(c));
}
