// Pool allocations and counted strings.
#include "internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kmodel {

// The tag's bytes are read lowest first, and any unprintable byte becomes '.'. Example: 0x64636261
// gives "abcd".
std::string TagText(ULONG tag)
{
    std::string text;
    for (int i = 0; i < 4; i++) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return text;
}

std::vector<PoolBlock> LivePoolBlocks()
{
    std::lock_guard<std::mutex> lock(internal::M().mutex);
    std::vector<PoolBlock> blocks;
    // Blocks are copied in allocation order while the model mutex is held.
    for (const void* p : internal::M().poolOrder) {
        blocks.push_back(internal::M().pool.at(p));
    }
    return blocks;
}

void FailPoolAllocations(int count)
{
    std::lock_guard<std::mutex> lock(internal::M().mutex);
    // The next count allocations return null. Zero or a negative count turns injected failures
    // off.
    internal::M().failPoolAllocations = count;
}

}  // namespace kmodel

using namespace kmodel;
using namespace kmodel::internal;

extern "C" PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    // Paged pool is allowed up to APC_LEVEL and every other type up to DISPATCH_LEVEL. A violation
    // is reported, but the allocation proceeds.
    if (PoolType == PagedPool) {
        CheckIrqlAtMost(APC_LEVEL, "ExAllocatePoolWithTag(PagedPool)");
    } else {
        CheckIrqlAtMost(DISPATCH_LEVEL, "ExAllocatePoolWithTag");
    }
    Model& m = M();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Each call uses up one injected failure before any memory is taken, whatever the type or
    // size.
    if (m.failPoolAllocations > 0) {
        m.failPoolAllocations--;
        return nullptr;
    }
    // Pool memory is not zeroed; a fill pattern shows reads of unset bytes.
    void* p = std::malloc(NumberOfBytes == 0 ? 1 : NumberOfBytes);
    // A zero-byte request still gets a one-byte block, so it has an address to track and free. The
    // fill covers only the requested bytes.
    std::memset(p, 0xCD, NumberOfBytes);
    // The block is recorded by its address for lookup on free and for the leak report.
    m.pool[p] = PoolBlock{p, PoolType, NumberOfBytes, Tag};
    m.poolOrder.push_back(p);
    return p;
}

// Lookup and removal happen under the model mutex, while the reports and the free happen after it
// is released. A pointer that is not a live block, including one already freed, is reported and
// not passed to free.
static void FreePoolBlock(PVOID P, bool checkTag, ULONG Tag)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "ExFreePool");
    Model& m = M();
    bool found = false;
    ULONG blockTag = 0;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        auto it = m.pool.find(P);
        if (it != m.pool.end()) {
            found = true;
            blockTag = it->second.tag;
            m.pool.erase(it);
            m.poolOrder.erase(std::find(m.poolOrder.begin(), m.poolOrder.end(), P));
        }
    }
    if (!found) {
        ReportViolation("BadPoolFree", "ExFreePool of %p, which is not a live pool block", P);
        return;
    }
    // A tag of 0 given to ExFreePoolWithTag skips this check, as ExFreePool always does.
    if (checkTag && blockTag != Tag) {
        ReportViolation("PoolTagMismatch", "block %p of tag '%s' freed with tag '%s'", P,
                        TagText(blockTag).c_str(), TagText(Tag).c_str());
    }
    std::free(P);
}

extern "C" VOID ExFreePool(PVOID P) { FreePoolBlock(P, false, 0); }

extern "C" VOID ExFreePoolWithTag(PVOID P, ULONG Tag) { FreePoolBlock(P, Tag != 0, Tag); }

// Documented: <= DISPATCH_LEVEL when both strings are in non-paged memory.
extern "C" VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString,
                                     const UNICODE_STRING* SourceString)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "RtlCopyUnicodeString");
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    // Length counts bytes and is capped at the destination's capacity. Example: a source of 20
    // bytes into MaximumLength 16 copies 16 bytes and leaves no terminator, since 16 + 2 > 16.
    // With MaximumLength 24, all 20 bytes are copied and a zero is written at index 10.
    USHORT length = std::min(SourceString->Length, DestinationString->MaximumLength);
    std::memcpy(DestinationString->Buffer, SourceString->Buffer, length);
    DestinationString->Length = length;
    if (length + sizeof(WCHAR) <= DestinationString->MaximumLength) {
        DestinationString->Buffer[length / sizeof(WCHAR)] = 0;
    }
}
