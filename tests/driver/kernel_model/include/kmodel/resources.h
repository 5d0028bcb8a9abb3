// Hardware resource lists as the PnP manager hands them to a start request
// (Parameters.StartDevice.AllocatedResources and ...Translated).
//
// A CM_RESOURCE_LIST is a packed run of full descriptors, each ending in a
// variable number of partial descriptors; the builder lays one out in memory
// it owns. Descriptors go into the last full descriptor begun (the first one
// is begun implicitly).
#pragma once

#include "kernel.h"

#include <vector>

namespace kmodel {

class ResourceList {
public:
    ResourceList& Port(ULONGLONG start, ULONG length);
    ResourceList& Interrupt(ULONG level, ULONG vector, KAFFINITY affinity);
    ResourceList& Memory(ULONGLONG start, ULONG length);
    // A descriptor of any other type, its data left zero.
    ResourceList& Other(UCHAR type);
    // Begins a further full descriptor.
    ResourceList& NextFullDescriptor();

    // The list laid out as the kernel passes it; valid until the builder
    // changes or goes away.
    PCM_RESOURCE_LIST get();

private:
    ResourceList& Add(const CM_PARTIAL_RESOURCE_DESCRIPTOR& descriptor);

    std::vector<std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>> full_{1};
    std::vector<unsigned char> memory_;
};

}  // namespace kmodel
