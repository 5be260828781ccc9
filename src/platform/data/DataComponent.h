#pragma once

#include "platform/core/Configurable.h"
#include "platform/core/Signal.h"

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace Tervalon {

class Data;

/// Base of the components attached to a data object (calibrations, labels, ...).
/// The order of the virtual operations after Configurable's is part of the interface.
class DataComponentBase : public Configurable {
public:
    /// Identifier of the component's kind, e.g. "CameraCalibrationDataComponent".
    virtual std::string id() const = 0;
    /// A new copy of this component, or empty when it cannot be copied.
    virtual std::unique_ptr<DataComponentBase> clone() const = 0;
    /// Copies the contents of `other`, a component of the same kind, into this one.
    virtual void assign(const DataComponentBase& other) = 0;
    virtual bool equals(const DataComponentBase& other) const = 0;
};

/// Implements clone/assign/equals for a component class T through T's copy constructor,
/// copy assignment and operator==. `assign` and `equals` ignore components of other types.
template <class T>
class DataComponent : public DataComponentBase {
public:
    std::unique_ptr<DataComponentBase> clone() const override {
        return std::make_unique<T>(static_cast<const T&>(*this));
    }
    void assign(const DataComponentBase& other) override {
        if (const T* same = dynamic_cast<const T*>(&other)) {
            if (same != this) static_cast<T&>(*this) = *same;
        }
    }
    bool equals(const DataComponentBase& other) const override {
        const T* same = dynamic_cast<const T*>(&other);
        return same && typeid(other) == typeid(*this) && static_cast<const T&>(*this) == *same;
    }
};

/// Implemented by components that need to know the data object they are attached to.
class DataComponentWithParentInterface {
public:
    virtual void setParent(Data* parent) = 0;
    virtual ~DataComponentWithParentInterface();
};

/// The ordered list of components of one data object; the list owns its components.
class DataComponentList : public Configurable {
public:
    explicit DataComponentList(Data* owner = nullptr);
    /// Clones every component of `other`; the copy has no owner until setOwner().
    DataComponentList(const DataComponentList& other);
    /// Replaces the components by clones of `other`'s; keeps this list's owner and signal.
    DataComponentList& operator=(const DataComponentList& other);
    ~DataComponentList() override;

    /// Adds `component`, or updates the component of the same kind already held.
    /// An empty argument gives null. A held component matches when, for a component whose
    /// type name contains "PyDataComponent", both id() strings are equal, and otherwise when
    /// both dynamic types are identical. On a match the held component takes the new one's
    /// values through assign(), the new one is destroyed, no signal is emitted, and the held
    /// one is returned. Without a match the component is told its parent (when it wants to
    /// know), appended, signalComponentsChanged is emitted once and the component returned.
    DataComponentBase* addComponent(std::unique_ptr<DataComponentBase> component);

    /// First component whose dynamic type is exactly T (a subclass of T does not match).
    template <class T>
    T* findComponent() {
        for (auto& c : m_components)
            if (typeid(*c) == typeid(T)) return static_cast<T*>(c.get());
        return nullptr;
    }
    template <class T>
    const T* findComponent() const {
        for (const auto& c : m_components)
            if (typeid(*c) == typeid(T)) return static_cast<const T*>(c.get());
        return nullptr;
    }
    /// First component whose id() equals `id`, or null.
    DataComponentBase* findById(const std::string& id) const;

    int size() const { return static_cast<int>(m_components.size()); }
    bool empty() const { return m_components.empty(); }
    /// The component at `index`, or null when out of range.
    DataComponentBase* get(int index) const;
    /// Destroys `component` if it is in the list; returns whether it was. Emits on removal.
    bool remove(DataComponentBase* component);
    /// Takes `component` out of the list without destroying it (empty when not found).
    std::unique_ptr<DataComponentBase> take(DataComponentBase* component);
    /// Destroys every component; emits when the list was not empty.
    void clear();
    const std::vector<std::unique_ptr<DataComponentBase>>& components() const { return m_components; }

    Data* owner() const { return m_owner; }
    /// Sets the owning data object and tells every component that wants to know.
    void setOwner(Data* owner);

    /// Applies each sub-block to the component whose id() names it, through the component's own
    /// configure(): the n-th block of a name to the n-th component of that id. Blocks that name
    /// no component, and parameters outside any block, are not read.
    void configure(const Properties* properties) override;
    /// Writes one sub-block per component (named by its id) with the component's configuration.
    void configuration(Properties* properties) const override;

    Signal signalComponentsChanged;

private:
    std::vector<std::unique_ptr<DataComponentBase>> m_components;
    Data* m_owner = nullptr;
};

}  // namespace Tervalon
