/*
 * Holds the components of one data object, matching them by kind when added, keeping their parent
 * pointer in step with the owning data object, and mapping them to and from configuration
 * sub-blocks named by their ids. Each change of membership, and each whole-list assignment, emits
 * signalComponentsChanged; updating an already held kind through addComponent does not.
 */
#include "platform/data/DataComponent.h"

#include "platform/core/Properties.h"
#include "platform/data/Algorithm.h"

#include <algorithm>
#include <map>

namespace Tervalon {

DataComponentWithParentInterface::~DataComponentWithParentInterface() = default;

DataComponentList::DataComponentList(Data* owner) : m_owner(owner) {}

DataComponentList::DataComponentList(const DataComponentList& other) : Configurable(other) {
    // Components whose clone() is empty are left out, so the copy can be shorter than other.
    for (const auto& c : other.m_components)
        if (auto copy = c->clone()) m_components.push_back(std::move(copy));
}

DataComponentList& DataComponentList::operator=(const DataComponentList& other) {
    if (this == &other) return *this;
    // Clones are made before anything is replaced; the old components are destroyed only when
    // copies goes out of scope, after the signal.
    std::vector<std::unique_ptr<DataComponentBase>> copies;
    for (const auto& c : other.m_components)
        if (auto copy = c->clone()) copies.push_back(std::move(copy));
    m_components.swap(copies);
    // Gives the clones this list's owner as their parent.
    setOwner(m_owner);
    signalComponentsChanged.emitSignal();
    return *this;
}

DataComponentList::~DataComponentList() = default;

namespace {
bool isPythonComponent(const DataComponentBase& component) {
    // Components defined in Python share one C++ trampoline type; only their id tells
    // them apart.
    return demangledTypeName(typeid(component)).find("PyDataComponent") != std::string::npos;
}
}  // namespace

DataComponentBase* DataComponentList::addComponent(std::unique_ptr<DataComponentBase> component) {
    if (!component) return nullptr;
    const bool byId = isPythonComponent(*component);
    const std::string newId = byId ? component->id() : std::string();
    for (auto& existing : m_components) {
        const bool match = byId ? existing->id() == newId : typeid(*existing) == typeid(*component);
        if (match) {
            // The passed component is destroyed when the argument goes out of scope; callers must
            // use the returned pointer.
            existing->assign(*component);
            return existing.get();
        }
    }
    // The parent is set before the component is appended and before any listener hears of it.
    if (auto* withParent = dynamic_cast<DataComponentWithParentInterface*>(component.get()))
        withParent->setParent(m_owner);
    m_components.push_back(std::move(component));
    // Taken before emitting, since a listener may change the list.
    DataComponentBase* added = m_components.back().get();
    signalComponentsChanged.emitSignal();
    return added;
}

DataComponentBase* DataComponentList::findById(const std::string& id) const {
    for (const auto& c : m_components)
        if (c->id() == id) return c.get();
    return nullptr;
}

DataComponentBase* DataComponentList::get(int index) const {
    if (index < 0 || index >= size()) return nullptr;
    return m_components[size_t(index)].get();
}

std::unique_ptr<DataComponentBase> DataComponentList::take(DataComponentBase* component) {
    auto it = std::find_if(m_components.begin(), m_components.end(),
                           [component](const auto& c) { return c.get() == component; });
    // Not found: nothing is removed and no signal is emitted.
    if (it == m_components.end()) return nullptr;
    std::unique_ptr<DataComponentBase> taken = std::move(*it);
    m_components.erase(it);
    signalComponentsChanged.emitSignal();
    return taken;
}

bool DataComponentList::remove(DataComponentBase* component) {
    return take(component) != nullptr;
}

void DataComponentList::clear() {
    if (m_components.empty()) return;
    m_components.clear();
    signalComponentsChanged.emitSignal();
}

void DataComponentList::setOwner(Data* owner) {
    m_owner = owner;
    for (auto& c : m_components)
        if (auto* withParent = dynamic_cast<DataComponentWithParentInterface*>(c.get()))
            withParent->setParent(owner);
}

void DataComponentList::configure(const Properties* properties) {
    if (!properties) return;
    std::map<std::string, size_t> used;
    for (const auto& component : m_components) {
        const std::string id = component->id();
        const std::vector<const Properties*> blocks = properties->subPropertiesList(id);
        // Counts, per id, how many blocks are used: with two components of id "X" and two "X"
        // blocks, the first gets block 0 and the second block 1; a third "X" component would get
        // none and keep its values.
        size_t& next = used[id];
        if (next < blocks.size()) component->configure(blocks[next++]);
    }
}

void DataComponentList::configuration(Properties* properties) const {
    if (!properties) return;
    // One block per component in list order, so configure() reads them back into the same
    // components.
    for (const auto& c : m_components) c->configuration(properties->addSubProperties(c->id()));
}

}  // namespace Tervalon
