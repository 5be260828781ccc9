#pragma once

#include "platform/core/Signal.h"
#include "platform/data/DataComponent.h"

#include <Eigen/Core>

#include <memory>
#include <string>

namespace Tervalon {

/// Base of every data object: a name, a list of data components and the placement of the
/// data in the world. Objects have identity: a copy is made explicitly with cloneData(),
/// never by copying through the base.
class Data {
public:
    enum Kind {
        UNKNOWN = 0,
        IMAGE = 1,
        VOLUME = 2,
        IMAGESET = 3,
        VOLUMESET = 4,
        IMAGESTREAM = 5,
        VOLUMESTREAM = 6,
        POINTSET = 7,
        SURFACE = 8,
        TRACKINGSTREAM = 9,
        LIVETRACKINGSTREAM = 10,
        TRACKINGDATA = 11,
        STEREOIMAGESET = 12
    };

    /// What produced the data. Algorithms that accept only some sources check it.
    enum Modality {
        NA = 0,
        XRAY = 1,
        CT = 2,
        MRI = 3,
        ULTRASOUND = 4,
        VIDEO = 5,
        NM = 6,
        OCT = 7,
        LABEL = 8,
        DEPTH = 9,
        STEREO = 10
    };

    virtual ~Data();

    virtual Kind kind() const = 0;

    const std::string& name() const { return m_name; }
    void setName(std::string name) { m_name = std::move(name); }

    DataComponentList& components() { return m_components; }
    const DataComponentList& components() const { return m_components; }

    /// Rigid transform from the data's own frame to world coordinates.
    virtual Eigen::Matrix4d matrixToWorld() const { return m_worldFromData; }
    virtual void setMatrixToWorld(const Eigen::Matrix4d& worldFromData);
    /// Inverse of matrixToWorld().
    virtual Eigen::Matrix4d matrixFromWorld() const;
    virtual void setMatrixFromWorld(const Eigen::Matrix4d& dataFromWorld);

    /// A deep copy of the object of its dynamic type, components included.
    virtual std::unique_ptr<Data> cloneData() const = 0;

    /// Emitted by the owners of the data's contents when they changed.
    Signal signalDataChanged;

protected:
    Data();
    explicit Data(std::string name);
    /// Copies name, world placement and components; the copy's components belong to it.
    Data(const Data& other);
    Data& operator=(const Data& other);

private:
    std::string m_name;
    DataComponentList m_components;
    Eigen::Matrix4d m_worldFromData = Eigen::Matrix4d::Identity();
};

/// Name of a data kind as the enumeration spells it ("IMAGESET"); "UNKNOWN" for other values.
std::string kindName(Data::Kind kind);

}  // namespace Tervalon
