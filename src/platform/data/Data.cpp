/*
 * Keeps a data object's name, components and world placement, and ties the component list to the
 * object that owns it.
 */
#include "platform/data/Data.h"

#include <Eigen/LU>

namespace Tervalon {

// The list is built with this as owner, so components added later learn their parent.
Data::Data() : m_components(this) {}

Data::Data(std::string name) : m_name(std::move(name)), m_components(this) {}

Data::Data(const Data& other)
    : m_name(other.m_name), m_components(other.m_components), m_worldFromData(other.m_worldFromData) {
    // The copied list has no owner, so the copy's components are told they belong to the new
    // object, not to other.
    m_components.setOwner(this);
}

Data& Data::operator=(const Data& other) {
    if (this != &other) {
        m_name = other.m_name;
        // The list's own assignment keeps its owner, this object, and emits
        // signalComponentsChanged; signalDataChanged is not copied.
        m_components = other.m_components;
        m_worldFromData = other.m_worldFromData;
    }
    return *this;
}

Data::~Data() = default;

void Data::setMatrixToWorld(const Eigen::Matrix4d& worldFromData) { m_worldFromData = worldFromData; }

// Goes through the virtual matrixToWorld(), so a subclass's placement is the one inverted; Eigen's
// general inverse is used.
Eigen::Matrix4d Data::matrixFromWorld() const { return matrixToWorld().inverse(); }

void Data::setMatrixFromWorld(const Eigen::Matrix4d& dataFromWorld) {
    setMatrixToWorld(dataFromWorld.inverse());
}

std::string kindName(Data::Kind kind) {
    switch (kind) {
        case Data::UNKNOWN: return "UNKNOWN";
        case Data::IMAGE: return "IMAGE";
        case Data::VOLUME: return "VOLUME";
        case Data::IMAGESET: return "IMAGESET";
        case Data::VOLUMESET: return "VOLUMESET";
        case Data::IMAGESTREAM: return "IMAGESTREAM";
        case Data::VOLUMESTREAM: return "VOLUMESTREAM";
        case Data::POINTSET: return "POINTSET";
        case Data::SURFACE: return "SURFACE";
        case Data::TRACKINGSTREAM: return "TRACKINGSTREAM";
        case Data::LIVETRACKINGSTREAM: return "LIVETRACKINGSTREAM";
        case Data::TRACKINGDATA: return "TRACKINGDATA";
        case Data::STEREOIMAGESET: return "STEREOIMAGESET";
    }
    return "UNKNOWN";
}

}  // namespace Tervalon
