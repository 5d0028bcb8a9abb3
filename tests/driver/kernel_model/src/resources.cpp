// Resource list builder.
#include "kmodel/resources.h"

#include <cstring>

namespace kmodel {

// Appends to the last full descriptor, so full_ must hold at least one entry here; back() on an
// empty vector is undefined.
ResourceList& ResourceList::Add(const CM_PARTIAL_RESOURCE_DESCRIPTOR& descriptor)
{
    full_.back().push_back(descriptor);
    return *this;
}

// Each builder zero-fills a partial descriptor, sets its type and fields, and returns through Add
// so that calls can be chained.
ResourceList& ResourceList::Port(ULONGLONG start, ULONG length)
{
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypePort;
    d.u.Port.Start.QuadPart = static_cast<LONGLONG>(start);
    d.u.Port.Length = length;
    return Add(d);
}

ResourceList& ResourceList::Interrupt(ULONG level, ULONG vector, KAFFINITY affinity)
{
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypeInterrupt;
    d.u.Interrupt.Level = level;
    d.u.Interrupt.Vector = vector;
    d.u.Interrupt.Affinity = affinity;
    return Add(d);
}

ResourceList& ResourceList::Memory(ULONGLONG start, ULONG length)
{
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypeMemory;
    d.u.Memory.Start.QuadPart = static_cast<LONGLONG>(start);
    d.u.Memory.Length = length;
    return Add(d);
}

// Only the type is set; every other field stays zero.
ResourceList& ResourceList::Other(UCHAR type)
{
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = type;
    return Add(d);
}

// Opens a new, empty full descriptor; later Add calls fill it.
ResourceList& ResourceList::NextFullDescriptor()
{
    full_.emplace_back();
    return *this;
}

PCM_RESOURCE_LIST ResourceList::get()
{
    // Each full descriptor holds room for one partial descriptor; the rest
    // follow it directly.
    const size_t head = offsetof(CM_RESOURCE_LIST, List);
    const size_t fullBase =
        offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList.PartialDescriptors);
    // For example, one full descriptor with two partials gives head + fullBase + 2 *
    // sizeof(partial), plus the slack below.
    size_t size = head;
    for (const auto& partials : full_) {
        size += fullBase + partials.size() * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    }
    size += sizeof(CM_RESOURCE_LIST);  // slack for an empty last list
    // The buffer is zero-filled and rebuilt on every call, so a pointer returned by an earlier
    // get() no longer holds.
    memory_.assign(size, 0);

    auto* list = reinterpret_cast<PCM_RESOURCE_LIST>(memory_.data());
    list->Count = static_cast<ULONG>(full_.size());
    unsigned char* at = memory_.data() + head;
    for (const auto& partials : full_) {
        auto* full = reinterpret_cast<PCM_FULL_RESOURCE_DESCRIPTOR>(at);
        // Only Count, Version, Revision and the partial counts are written; every other header
        // field stays zero.
        full->PartialResourceList.Version = 1;
        full->PartialResourceList.Revision = 1;
        full->PartialResourceList.Count = static_cast<ULONG>(partials.size());
        if (!partials.empty()) {
            std::memcpy(full->PartialResourceList.PartialDescriptors, partials.data(),
                        partials.size() * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));
        }
        // The next full descriptor starts directly after this one's last partial, matching the
        // size sum above.
        at += fullBase + partials.size() * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    }
    return list;
}

}  // namespace kmodel
