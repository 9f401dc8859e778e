// Turns a failed mesh tick into the one-line reason that is logged and
// reported in the mesh's status row, from the failure's kind, its HTTP
// status and the stage the tick had reached. Stateless; any thread.
#ifndef VARNEL_TOVRIN_MESH_TOVRIN_MESH_ITERATION_FAILURE_H_
#define VARNEL_TOVRIN_MESH_TOVRIN_MESH_ITERATION_FAILURE_H_

#include <exception>
#include <string>
#include <string_view>

namespace Varnel::Tovrin::Mesh {

class TovrinMeshIterationFailure {
 public:
  TovrinMeshIterationFailure() = delete;

  static std::string Describe(const std::exception& failure, std::string_view stage);
};

}  // namespace Varnel::Tovrin::Mesh

#endif  // VARNEL_TOVRIN_MESH_TOVRIN_MESH_ITERATION_FAILURE_H_
