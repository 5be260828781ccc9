// Binds platform/vision/collision/MeshGroupCollisionDetection.h: MeshGroupCollisionDetection.
#include "vision/classes/OverlapCollisionFlowBindings.h"

#include "platform/bindings/Dedent.h"
#include "platform/data/Mesh.h"
#include "platform/vision/collision/MeshGroupCollisionDetection.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace Tervalon::VisionPython {

namespace {

using PyBridgeTools::dedent;

const char* const kClassDoc = R"(
	Check for collision between two groups of meshes.
	This class allows to define groups of Mesh objects, and to verify if any Mesh from a group collides with any from another group. It is also possible to specify a minimum safety distance that must be kept between the two models to avoid a collision.
	When the meshes are passed to the algorithm, their format is converted (this is an expensive operation). Subsequent calls to the algorithm make use of this optimized format.
	For optimal performance, it is advised to specify a new position for each mesh if the respective object has moved, without resetting the mesh itself.
	It is also possible to test collision between a single mesh and a whole group, or between two single meshes; each case is optimized. To avoid false positives, the mesh should not belong to the other group, or to the group of the other mesh.
	)";

const char* const kAddMeshDoc = R"(
	Adds a Mesh to a group.

	Parameters:
		mesh: The mesh to be added (its lifetime must be longer than the class)
		id: An integer ID that identifies the group
	)";

}  // namespace

void bindMeshGroupCollisionDetection(py::module_& m) {
    py::class_<MeshGroupCollisionDetection> cls(m, "MeshGroupCollisionDetection");
    cls.attr("__doc__") = dedent(kClassDoc, true);

    // The library converts each mesh into its own collision format once, and follows the
    // mesh's world matrix: a mesh moved after it was added (by an alignment, say) is queried
    // where it is now. The detection shares ownership of the meshes it follows. Unknown mesh
    // ids raise IndexError and unknown group ids ValueError (from std::out_of_range and
    // std::invalid_argument).
    cls.def(py::init<>());
    cls.def(
        "add_mesh_to_group",
        [](MeshGroupCollisionDetection& self, std::shared_ptr<Mesh> mesh, int id) {
            return self.addMeshToGroup(std::shared_ptr<const Mesh>(std::move(mesh)), id);
        },
        "mesh"_a.none(false), "id"_a, dedent(kAddMeshDoc, true).c_str());
    cls.def("do_groups_collide", &MeshGroupCollisionDetection::doMeshGroupsCollide, "group_id1"_a, "group_id2"_a,
            "safety_distance"_a = 0, dedent("Check for compenetration between the two mesh groups.", true).c_str());
    cls.def("do_meshes_collide", &MeshGroupCollisionDetection::doMeshesCollide, "mesh_id1"_a, "mesh_id2"_a,
            "safety_distance"_a = 0, dedent("Check for compenetration between two single meshes.", true).c_str());
    cls.def("mesh_min_distance", &MeshGroupCollisionDetection::meshMinDistance, "mesh_id"_a, "group_id"_a,
            dedent("Returns the minimum distance between two groups.", true).c_str());
}

}  // namespace Tervalon::VisionPython
