#pragma once
// Workspace conventions of the operation entries. An entry that needs scratch
// takes a scoped mark of the caller's arena, builds its WorkspaceLayout for
// the actual extents and carves it here; the mark rewinds the arena when the
// entry returns or throws, so the next operation on the stream reuses the
// bytes (all users of an arena run on one stream, in order).
//
//   const drelix::ArenaMark mark = workspace.mark();
//   const drelix::DeviceSpan scratch = detail::carve_workspace(workspace, layout);
//   ... resolve the layout's regions against `scratch`, launch ...

#include <cstdint>

#include "core/arena.h"
#include "core/workspace_layout.h"

namespace ops::detail {

// Allocates the layout's total (rounded up to 256) with 256-byte alignment;
// an empty layout gives the empty span {0, 0} and leaves the arena untouched.
// Exhaustion is the arena's std::bad_alloc.
drelix::DeviceSpan carve_workspace(drelix::DeviceArena& arena,
                                   const drelix::WorkspaceLayout& layout);

// The interval check of the `_workspace` sizing companions: lo >= 1 and
// hi >= lo, else std::invalid_argument(message); `message` begins with the
// operation's name and " workspace: ".
void require_workspace_interval(std::int64_t lo, std::int64_t hi, const char* message);

}  // namespace ops::detail
