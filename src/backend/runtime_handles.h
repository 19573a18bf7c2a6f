// The device runtime's opaque handle types, for headers that only hold or
// pass handles along and call nothing. Both backends name the handle structs
// as the CUDA runtime does (the host stand-in defines them itself), so a
// header that includes only this one preprocesses the same under either
// backend, and its includers compile once for both builds.
#pragma once

struct CUstream_st;
struct CUevent_st;
struct CUgraph_st;
struct CUgraphExec_st;
struct CUgraphNode_st;

// Null is the legacy default stream.
using cudaStream_t = CUstream_st*;
using cudaEvent_t = CUevent_st*;
using cudaGraph_t = CUgraph_st*;
using cudaGraphExec_t = CUgraphExec_st*;
using cudaGraphNode_t = CUgraphNode_st*;
